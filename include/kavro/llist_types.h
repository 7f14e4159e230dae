/* The lock-less list node alone, for structures that embed one. */
#pragma once

struct llist_node {
	struct llist_node *next;
};
