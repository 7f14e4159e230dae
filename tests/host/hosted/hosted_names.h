/*
 * Renames the kernel's definitions of names that the C library also
 * defines, so that the host test programs get the kernel's versions under
 * their own names and the C library (and the sanitizers that intercept it)
 * keeps its own. Force-included into every kernel source built for the
 * host; test files include it through kavro_host.h after all system
 * headers.
 */
#pragma once

/* Time types the C library also has. */
#define timezone kavro_timezone
#define tm kavro_tm
#define timer_delete kavro_timer_delete
#define memcpy kavro_memcpy
#define memmove kavro_memmove
#define memset kavro_memset
#define memcmp kavro_memcmp
#define bcmp kavro_bcmp
#define memchr kavro_memchr
#define memscan kavro_memscan
#define strlen kavro_strlen
#define strnlen kavro_strnlen
#define strcmp kavro_strcmp
#define strncmp kavro_strncmp
#define strcasecmp kavro_strcasecmp
#define strncasecmp kavro_strncasecmp
#define strcpy kavro_strcpy
#define stpcpy kavro_stpcpy
#define strncpy kavro_strncpy
#define strlcpy kavro_strlcpy
#define strcat kavro_strcat
#define strncat kavro_strncat
#define strlcat kavro_strlcat
#define strchr kavro_strchr
#define strchrnul kavro_strchrnul
#define strrchr kavro_strrchr
#define strnchr kavro_strnchr
#define strstr kavro_strstr
#define strnstr kavro_strnstr
#define strspn kavro_strspn
#define strcspn kavro_strcspn
#define strpbrk kavro_strpbrk
#define strsep kavro_strsep
#define strdup kavro_strdup
#define strndup kavro_strndup
#define sprintf kavro_sprintf
#define snprintf kavro_snprintf
#define vsprintf kavro_vsprintf
#define vsnprintf kavro_vsnprintf
#define sscanf kavro_sscanf
#define vsscanf kavro_vsscanf
#define sort kavro_sort
#define bsearch kavro_bsearch
#define qsort kavro_qsort
#define abs kavro_abs
#define panic kavro_panic
#define random kavro_random
#define crc32 kavro_crc32
#define isalnum kavro_isalnum
#define isalpha kavro_isalpha
#define iscntrl kavro_iscntrl
#define isdigit kavro_isdigit
#define isgraph kavro_isgraph
#define islower kavro_islower
#define isprint kavro_isprint
#define ispunct kavro_ispunct
#define isspace kavro_isspace
#define isupper kavro_isupper
#define isxdigit kavro_isxdigit
#define isascii kavro_isascii
#define toascii kavro_toascii
#define tolower kavro_tolower
#define toupper kavro_toupper
