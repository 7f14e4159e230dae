"""Programs from Debian's own packages, dynamically linked against the C
library, as real clients: the busybox initramfs with coreutils, grep, sed,
findutils, tar, diffutils and mawk under /debian/bin and their libraries,
driven from the shell like the busybox suite. Each run starts the dynamic
loader, maps the libraries, and then does real work through pipes, files
and the clock; a check finds what a command printed and the typed command
itself does not contain."""

from suites import made_initrd, Suite, absent, contains, ends_by_itself

READY = "ends the run"
B = "/debian/bin/"

# (command, what its output must contain, check name)
DIALOGUE = [
    (f"{B}ls -ln /init | {B}cut -c1-10", "\n-rwxr-xr-x\n", "ls -ln and cut"),
    (f"{B}seq 1 1000 | {B}sort -rn | {B}head -n 2 | {B}tr '\\n' ,", "\n1000,999,", "seq, sort -rn, head and tr"),
    (f"echo 'b a c a' | {B}tr ' ' '\\n' | {B}sort | {B}uniq -c | {B}wc -l", "\n3\n", "uniq -c and wc -l"),
    (f"{B}seq 1 100 | {B}grep -c 7", "\n19\n", "grep -c"),
    (f"echo hello | {B}sed 's/l/L/g'", "\nheLLo\n", "sed"),
    (f"{B}seq 1 10 | {B}mawk '{{s+=$1}} END {{print \"SUM\" s}}'", "\nSUM55\n", "mawk"),
    (f"{B}seq 99999 | {B}sort -R | {B}sort -n | {B}tail -n 1", "\n99999\n", "sorting 100,000 lines twice"),
    (f"{B}dd if=/dev/zero bs=64k count=16 2>/dev/null | {B}wc -c", "\n1048576\n", "dd through a pipe"),
    (f"echo -n abc | {B}sha256sum", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "sha256sum"),
    (f"cd /tmp && {B}seq 1 5000 > f && {B}tar czf f.tgz f && "
     f"[ \"$({B}tar xzOf f.tgz | {B}md5sum)\" = \"$(md5sum < f)\" ] && echo TAR-$((40+2)); cd /",
     "\nTAR-42\n", "tar with gzip round trip"),
    (f"{B}find /debian/bin -name 's*' | {B}xargs {B}basename -a | {B}sort | {B}tr '\\n' ' '",
     "sed seq sha256sum sort stat ", "find, xargs and basename"),
    (f"echo a > /tmp/x; echo b > /tmp/y; {B}diff /tmp/x /tmp/y; echo rc=$((0+$?))", "< a\n---\n> b\nrc=1",
     "diff"),
    (f"{B}date -u -d @86400 +%F", "\n1970-01-02\n", "date formats a given time"),
    (f"a=$({B}date +%s); b=$(date +%s); [ $((b-a)) -lt 5 ] && echo DATE-$((40+2))", "\nDATE-42\n",
     "date agrees with busybox's"),
    (f"{B}stat -c %F /init", "\nregular file\n", "stat"),
    (f"{B}id", "uid=0(root) gid=0(root)", "id reads the user database"),
    (f"{B}env -i K$((1+1))=v {B}env", "\nK2=v\n", "env -i runs a program with a new environment"),
    (f"{B}cat /proc/version | {B}cut -d' ' -f1,2", "\nKavro version\n", "cat of a /proc file"),
]


_initrd = made_initrd("dynamic-initramfs", "busybox/dynamic.cpio")


EXTRA_SUITES = [
    Suite("dynamic", "earlyprintk=serial,ttyS0,115200 panic=-1",
          [contains("the shell starts on the console", "built-in shell (ash)")] +
          [contains(name, want) for _, want, name in DIALOGUE] + [
              absent("no program is killed by a signal", "Segmentation fault", "init: the shell ended"),
              absent("no library fails to load", "error while loading shared libraries", "init: the shell ended"),
              contains("the shell ends at the end of its input", "init: the shell ended"),
              ends_by_itself(),
          ],
          mem="256M", timeout=300, initrd=_initrd, allowed=(r"standin: ",),
          typed=(READY, "".join(cmd + "\n" for cmd, _, _ in DIALOGUE))),
]
