/* The release this kernel reports, shared by uname and the vDSO's notes. */
#pragma once

#define UTS_RELEASE "6.12.57+qel13-amd64"
/* 6.12.57 as (major << 16) | (minor << 8) | patch. */
#define KAVRO_VERSION_CODE 0x00060c39
