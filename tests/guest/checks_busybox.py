"""Debian's busybox-static as a real client: the initramfs of `make run`
boots to a shell on the serial console and a script of commands is typed
into it a line at a time; each check finds what a command printed (chosen
so that the typed command itself, which the terminal echoes, does not
contain it). The run ends with Ctrl-D: the shell ends, /init restarts the
machine."""
import os
import subprocess

from suites import Suite, absent, contains, ends_by_itself

READY = "ends the run"

# (command, what its output must contain, check name)
DIALOGUE = [
    ("echo hello > /tmp/h; cat /tmp/h | tr a-z A-Z", "\nHELLO\n", "redirection, cat and a pipe"),
    ("mkdir -p /tmp/a/b && cp /tmp/h /tmp/a/b/c && mv /tmp/a/b/c /tmp/a/d && rm -r /tmp/a/b && ls /tmp/a | sed s/^/LS:/",
     "\nLS:d\n", "mkdir, cp, mv, rm -r and ls"),
    ("ls -l /init | cut -c1-10", "\n-rwxr-xr-x\n", "ls -l shows modes"),
    ("f() { i=0; while [ $i -lt 3 ]; do echo -n L$i; i=$((i+1)); done; echo; }; f",
     "\nL0L1L2\n", "a shell function with a loop"),
    ("uname -sr", "\nKavro 6.12.57+qel13-amd64\n", "uname"),
    ("echo X$(grep -c ^MemTotal: /proc/meminfo)Y$(grep -c ^processor /proc/cpuinfo)Z", "\nX1Y1Z\n",
     "/proc/meminfo and /proc/cpuinfo"),
    ("ls /sys/devices | tr '\\n' ' '", "platform system virtual", "/sys/devices"),
    ("free | grep -c ^Mem: | sed s/1/FREE-OK/", "\nFREE-OK\n", "free"),
    ("dmesg | grep -c 'Run /init as init process' | sed s/1/DMESG-OK/", "\nDMESG-OK\n", "dmesg reads the kernel log"),
    ("stty -a < /dev/console | grep -o 'icanon iexten echo' | tr a-z A-Z", "ICANON IEXTEN ECHO", "stty -a"),
    ("hwclock | grep -c seconds | sed s/1/RTC-OK/", "\nRTC-OK\n", "hwclock reads /dev/rtc0"),
    ("echo abc | (read x; echo \"<$x>\" | tr a-z A-Z)", "\n<ABC>\n", "a subshell reads a pipe"),
    ("time sleep 1", "real\t0m 1.", "sleep sleeps a second"),
    ("sleep 5 &", "", "a job starts in the background"),
    ("jobs", "Running                    sleep 5", "jobs lists it running"),
    ("kill %1; wait", "Terminated                 sleep 5", "kill ends the job"),
    # Networking: routing netlink through ip, the device ioctls and proc
    # files through the older tools.
    ("ip link set lo up; ip link show lo | tr a-z A-Z", "\n1: LO: <LOOPBACK,UP,LOWER_UP> MTU 65536 ",
     "ip link set lo up and ip link show"),
    ("head -1 /proc/net/unix | tr a-z A-Z", "\nNUM       REFCOUNT PROTOCOL FLAGS    TYPE ST INODE PATH\n",
     "/proc/net/unix"),
    ("grep -c '^ *lo:' /proc/net/dev | sed s/1/NETDEV-OK/", "\nNETDEV-OK\n", "/proc/net/dev lists lo"),
    ("netstat -x | tr a-z A-Z", "ACTIVE UNIX DOMAIN SOCKETS", "netstat -x reads the local sockets"),
]


# --- /proc per process: ps, top and the files of /proc/self ---
# (kept in a block of its own: each command turns what it found into a
# marker that the echoed command line cannot contain)
PROC_DIALOGUE = [
    ("ps | sed -n 's/^ *1 root .*{init} .*init$/PS-INIT/p; s/^ *[0-9]* root *\\/bin\\/sh -l$/PS-SH/p; "
     "s/^ *[0-9]* root .*{ps}.*/PS-SELF/p'", "\nPS-INIT\nPS-SH\nPS-SELF\n", "ps lists init, the shell and itself"),
    ("top -n 1 -b | sed -n 's/^Mem: .* used, .* free.*/TOP-MEM/p; s/^Load average: .*/TOP-LOAD/p; "
     "s/^ *PID *PPID USER *STAT.*/TOP-HEAD/p; s/^ *1 *0 root *S .*init$/TOP-INIT/p'",
     "\nTOP-MEM\nTOP-LOAD\nTOP-HEAD\nTOP-INIT\n", "top -n 1 shows its header and the processes"),
    ("top -n 1 | grep -c 'top -n 1$' | sed s/^1$/TOP-SCREEN/", "\nTOP-SCREEN\n",
     "top -n 1 on the terminal lists itself"),
    ("grep -e ^Name: -e ^State: -e ^Pid: -e ^PPid: -e ^Uid: /proc/self/status | tr '\\t' ' ' | "
     "sed -e \"s/ $$\\$/ SHELL/\" -e 's/^Pid: [1-9][0-9]*$/Pid: N/'",
     "\nName: grep\nState: R (running)\nPid: N\nPPid: SHELL\nUid: 0 0 0 0\n",
     "/proc/self/status shows the reader, its state, the shell as parent and the user ids"),
    ("cut -d' ' -f1-3 /proc/mounts | tr '\\n' ,",
     "rootfs / rootfs,proc /proc proc,sysfs /sys sysfs,devtmpfs /dev devtmpfs,devpts /dev/pts devpts,"
     "tmpfs /tmp tmpfs,", "/proc/mounts lists the mounts of /init"),
    ("ls -l /proc/self/fd >/tmp/fdl 2>&1; sed -n 's/^\\(l.........\\) .* \\([0-2] -> .*\\)/FD \\1 \\2/p' /tmp/fdl",
     "\nFD lrwx------ 0 -> /dev/ttyS0\nFD l-wx------ 1 -> /tmp/fdl\nFD l-wx------ 2 -> /tmp/fdl\n",
     "ls -l /proc/self/fd shows each descriptor's file and mode"),
    ("readlink /proc/self/exe", "\n/bin/busybox\n", "readlink /proc/self/exe"),
    ("sed -n 's/^[0-9a-f]*-[0-9a-f]* \\(....\\) .*\\[\\([a-z]*\\)\\]$/MAP \\1 \\2/p' /proc/self/maps",
     "\nMAP rw-p heap\nMAP r--p vvar\nMAP r-xp vdso\nMAP rw-p stack\n",
     "/proc/self/maps shows the heap, the vDSO's data and code, and the stack"),
]
DIALOGUE += PROC_DIALOGUE


def _initrd(build_dir):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    subprocess.run(["make", "-s", "BUILD=" + os.path.abspath(build_dir), "busybox-initramfs"], cwd=root,
                   check=True, env=dict(os.environ, KAVRO_SETUP_DONE="1"))
    return os.path.join(build_dir, "busybox", "initramfs.cpio")


EXTRA_SUITES = [
    Suite("busybox", "earlyprintk=serial,ttyS0,115200 panic=-1",
          [contains("the shell starts on the console", "built-in shell (ash)")] +
          [contains(name, want) for _, want, name in DIALOGUE if want] + [
              absent("the shell has job control on the console", "job control turned off",
                     "init: the shell ended"),
              contains("the shell ends at the end of its input", "init: the shell ended"),
              contains("reboot -f restarts the machine", "reboot: Restarting system\n"),
              ends_by_itself(),
          ],
          mem="256M", timeout=240, initrd=_initrd, allowed=(r"standin: ",),
          typed=(READY, "".join(cmd + "\n" for cmd, _, _ in DIALOGUE))),
]

