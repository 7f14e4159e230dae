// What tests can ask of the hosted task list.
#pragma once

struct task_struct;

void hosted_task_list_add(struct task_struct *t);
void hosted_task_list_del(struct task_struct *t);
