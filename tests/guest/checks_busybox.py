"""Debian's busybox-static as a real client: the initramfs of `make run`
boots to a shell on the serial console and a script of commands is typed
into it a line at a time; each check finds what a command printed (chosen
so that the typed command itself, which the terminal echoes, does not
contain it). The run ends with Ctrl-D: the shell ends, /init restarts the
machine."""

from suites import made_initrd, Check, Suite, absent, contains, ends_by_itself, keys, lines, matches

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
    ("sysctl -w net.core.somaxconn=512 >/dev/null; sysctl -n net.core.somaxconn net.unix.max_dgram_qlen "
     "net.core.wmem_max | tr '\\n' :", "\n512:10:212992:", "sysctl reads and writes the network tunables"),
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
    ("sh -c 'renice 7 -p $$ >/dev/null; renice -n -3 -p $$ >/dev/null; echo NI-$(cut -d\" \" -f19 /proc/$$/stat)'",
     "\nNI-4\n", "renice sets a nice value and adjusts it, and /proc/<pid>/stat shows it"),
]
# --- Terminals and devices as /proc shows them ---
TTY_DIALOGUE = [
    ("sed -n 's/^0: uart:16550A port:000003F8 irq:4 tx:[1-9][0-9]* rx:[1-9][0-9]* RTS|CTS|DTR|DSR|CD$/SER-TTYS0/p' "
     "/proc/tty/driver/serial", "\nSER-TTYS0\n",
     "/proc/tty/driver/serial shows ttyS0 on interrupt 4 with its counters and modem lines"),
    ("sed -n 's/^ *4: *[1-9][0-9]* .*-edge *ttyS.*/IRQ4-TTYS/p' /proc/interrupts", "\nIRQ4-TTYS\n",
     "the console's serial port takes interrupts on line 4"),
    ("sed -n 's|^/dev/tty  */dev/tty  *5  *0 system:/dev/tty$|DRV-TTY|p; "
     "s|^serial  */dev/ttyS  *4 64-95 serial$|DRV-SERIAL|p; "
     "s|^pty_master  */dev/ptm  *128 0-1048575 pty:master$|DRV-PTM|p' /proc/tty/drivers",
     "\nDRV-TTY\nDRV-SERIAL\nDRV-PTM\n", "/proc/tty/drivers lists the fixed devices and the drivers' ranges"),
    ("sed -n 's/^n_tty  *0$/LDISC-NTTY/p; s/^n_null  *27$/LDISC-NNULL/p' /proc/tty/ldiscs",
     "\nLDISC-NTTY\nLDISC-NNULL\n", "/proc/tty/ldiscs lists the line disciplines"),
    ("sed -n 's/^Character devices:$/DEV-HEAD/p; s/^  1 mem$/DEV-MEM/p; s/^  4 ttyS$/DEV-TTYS/p; "
     "s/^Block devices:$/DEV-BLOCK/p' /proc/devices", "\nDEV-HEAD\nDEV-MEM\nDEV-TTYS\nDEV-BLOCK\n",
     "/proc/devices lists the character majors, then the block section"),
    ("sed -n 's/^ttyS0  *-W- (EC    a)    4:64$/CONS-TTYS0/p' /proc/consoles", "\nCONS-TTYS0\n",
     "/proc/consoles shows the serial console, its flags and its device"),
    ("echo $(dd if=/proc/kmsg bs=3 count=1 2>/dev/null) | sed 's/^<[0-7]>$/KMSG-LEVEL/'", "\nKMSG-LEVEL\n",
     "/proc/kmsg reads the log with its levels"),
    ("cd /sys/class/tty/ttyS0; cat uartclk type irq port close_delay console | tr '\\n' :; cd /",
     "\n1843200:4:4:0x3F8:50:Y:", "the serial tty device's attributes describe its port"),
    ("ls /sys/bus/serial-base/devices | tr '\\n' ' '",
     "serial8250:0 serial8250:0.0 serial8250:0.1 serial8250:0.2 serial8250:0.3 ",
     "the legacy ports have a controller and port devices on the serial base bus"),
    ("readlink -f /sys/class/tty/ttyS1 | sed 's|^/sys/devices/platform/|TTYS1-AT:|'",
     "\nTTYS1-AT:serial8250/serial8250:0/serial8250:0.1/tty/ttyS1\n",
     "a serial tty device hangs below its port device"),
    ("sed -n 's/^61 0xffffffff 0x[0-9a-f]* .* 0x[0-9a-f]*$/INIT-WAIT4/p' /proc/1/syscall; "
     "sed -n 's/^\\[<0>\\] [a-z_]*+0x[0-9a-f]*\\/0x[0-9a-f]*$/STACK/p' /proc/1/stack | uniq",
     "\nINIT-WAIT4\nSTACK\n", "/proc/<pid>/syscall and stack show init waiting for its children"),
]
DIALOGUE += PROC_DIALOGUE + TTY_DIALOGUE
# Mount namespaces: a mount made after unshare -m stays in the new
# namespace; with propagation left shared it reaches the original tree;
# pivot_root inside a namespace swaps the root of a chroot on a bind mount.
NS_DIALOGUE = [
    ("mkdir -p /tmp/nsm && unshare -m sh -c 'mount -t tmpfs none /tmp/nsm && touch /tmp/nsm/in && "
     "ls /tmp/nsm | sed s/^/NSIN-/; echo NSMNT-$(grep -c /tmp/nsm /proc/self/mounts)-$(grep -c /tmp/nsm /proc/1/mounts)'; "
     "ls /tmp/nsm | wc -l | sed s/^0$/NSOUT-EMPTY/",
     "\nNSIN-in\nNSMNT-1-0\nNSOUT-EMPTY\n",
     "unshare -m: a mount made inside stays inside, and each task's mounts file lists its own namespace"),
    ("mkdir -p /tmp/shr && mount -t tmpfs shr /tmp/shr && mount --make-shared /tmp/shr && mkdir /tmp/shr/a /tmp/shr/b && "
     "unshare -m --propagation shared sh -c 'mount -t tmpfs none /tmp/shr/a && touch /tmp/shr/a/peer' && "
     "unshare -m sh -c 'mount -t tmpfs none /tmp/shr/b && touch /tmp/shr/b/priv' && "
     "echo PROP-$(ls /tmp/shr/a)-$(ls /tmp/shr/b)-$(grep -c ' /tmp/shr/a .*shared:' /proc/self/mountinfo)",
     "\nPROP-peer--1\n", "a shared mount propagates out of a namespace, a private one does not"),
    ("printf '%s\\n' 'mount -t tmpfs nr /tmp && mkdir /tmp/old && cp /bin/busybox /tmp/ && cd /tmp && "
     "pivot_root . old && /busybox echo PIV-$(/busybox ls /)-$(/busybox ls -d /old/init)' > /piv.sh && "
     "mkdir -p /pr && unshare -m sh -c 'mount --bind / /pr && cd /pr && exec chroot . sh /piv.sh'; "
     "echo AFTER-$(ls /pr | wc -l)-$(ls /init)",
     "\nPIV-busybox old-/old/init\nAFTER-0-/init\n", "pivot_root swaps the root inside a namespace only"),
    # nsenter enters the namespace of a process that waits in it (it says
    # so through a file once its mount is made); the two namespace links
    # differ, and the caller's own tree never shows the mount.
    ("mkdir -p /tmp/nse && (unshare -m sh -c 'mount -t tmpfs nse /tmp/nse && touch /tmp/nse/entered && "
     "touch /tmp/nse-ready && exec sleep 100' &) ; while [ ! -e /tmp/nse-ready ]; do sleep 0.1; done; "
     "P=$(pidof sleep | cut -d' ' -f1); echo NSE-$(nsenter -t $P -m ls /tmp/nse)-$(ls /tmp/nse | wc -l)-"
     "$([ $(readlink /proc/$P/ns/mnt) != $(readlink /proc/self/ns/mnt) ] && echo DIFF); kill $P",
     "\nNSE-entered-0-DIFF\n", "nsenter -m enters another process's mount namespace"),
    # A new network namespace has its own lo alone, down, whatever the
    # first namespace's lo is.
    ("unshare -n sh -c 'ip link show | grep -c \"^[0-9]*:\" | sed s/^/NETNS-/; ip link show lo | tr a-z A-Z'",
     "\nNETNS-1\n1: LO: <LOOPBACK> MTU 65536 ", "unshare -n: a new network namespace shows only its lo, down"),
]
DIALOGUE += NS_DIALOGUE
# Keys as a person at the console types them, after the dialogue: Ctrl-C
# and Ctrl-Z go to the foreground job as signals (each sent once the job
# has printed its mark and had a moment to reach its sleep), `fg` resumes
# the stopped job, and a flood of junk without a newline, at the shell's
# prompt and at a reader in canonical mode, loses nothing typed after it.
JUNK = "0123456789+-=.,:;_~@%^*()[]{}<>?!|/"
FLOOD = "".join(JUNK[i * 7 % len(JUNK)] for i in range(65536))
KEYS = [
    # The job prints its own mark, so the key cannot arrive before the job
    # is in the foreground, however slow the machine.
    keys("T0=$(date +%s); sh -c 'echo C-$((1+1)); exec sleep 100'\n"),
    keys("\x03", after="C-2", pause=1.0),
    keys("echo INT-$?-$(( $(date +%s) - T0 ))-S\n"),
    keys("sh -c 'echo Z-$((2+2)); sleep 4; echo R$((6*7))'\n"),
    keys("\x1a", after="Z-4", pause=1.0),
    keys("jobs\n"),
    keys("fg\n"),
    keys(FLOOD + "\x15echo FLOOD-$((40+2))\n"),
    # Line editing takes the flood in quietly once its line is full.
    keys("cat > /tmp/flood\n", idle=60),
    keys(FLOOD + "\nEND\n\x04", after="/tmp/flood\r\n", pause=1.0),
    keys("echo LINES-$(wc -l < /tmp/flood)-$(tail -n 1 /tmp/flood | tr A-Z a-z)-$(head -n 1 /tmp/flood | wc -c)\n"),
]
# Garbage written to /proc/sys files is refused with EINVAL (each refusal
# prints one BAD) and the old value stays; a good value still goes in.
SYSCTL = [
    ("for v in abc -1 4x 99999999999 ''; do echo \"$v\" 2>/dev/null > /proc/sys/kernel/pty/max || echo -n BAD; "
     "done; echo :$(cat /proc/sys/kernel/pty/max)", "\nBADBADBADBADBAD:4096\n",
     "garbage and out-of-range numbers written to a sysctl are refused"),
    ("cd /proc/sys/kernel; for f in softlockup_panic hung_task_warnings hung_task_timeout_secs; do "
     "for v in zz -2 -1x 1.5 ''; do echo \"$v\" 2>/dev/null > $f || echo -n B; done; done; echo -n :; cat softlockup_panic "
     "hung_task_warnings hung_task_timeout_secs | tr '\\n' :; cd /", "\nBBBBBBBBBBBBBBB:0:10:120:",
     "bounded int and unsigned long sysctls refuse garbage and keep their values"),
    ("echo 4000 > /proc/sys/kernel/pty/max && echo GOOD-$(cat /proc/sys/kernel/pty/max)", "\nGOOD-4000\n",
     "a sysctl takes a good value"),
    ("cd /proc/sys/kernel; cat ostype osrelease | tr '\\n' : | tr a-z A-Z; echo x 2>/dev/null > ostype || echo RO; cd /",
     "\nKAVRO:6.12.57+QEL13-AMD64:RO\n", "kernel/ostype and osrelease read the system's names and refuse writes"),
    ("echo box-one > /proc/sys/kernel/hostname; hostname | tr a-z A-Z; hostname two-box; "
     "cat /proc/sys/kernel/hostname | tr a-z A-Z", "\nBOX-ONE\nTWO-BOX\n",
     "kernel/hostname and the hostname call set the same name"),
    ("echo dom.example > /proc/sys/kernel/domainname; uname -n -m | tr a-z A-Z; "
     "cat /proc/sys/kernel/domainname | tr a-z A-Z",
     "\nTWO-BOX X86_64\nDOM.EXAMPLE\n", "kernel/domainname sets the domain name"),
]
KEY_CHECKS = [
    matches("Ctrl-C interrupts a foreground sleep at once", r"\nINT-130-[0-9]-S\n"),
    matches("Ctrl-Z stops a foreground job", r"Z-4\n(\^Z\n?)?\[1\]\+ +Stopped +sh -c"),
    matches("jobs lists the stopped job", r"jobs\n\[1\]\+ +Stopped +sh -c"),
    matches("fg resumes the stopped job to its end", r"fg\nsh -c [^\n]*\nR42\n"),
    matches("typing after a flood at the prompt is echoed and run", r"echo FLOOD-\$\(\(40\+2\)\)\n+FLOOD-42\n"),
    matches("a flood into a canonical reader keeps one line and what follows it", r"\nLINES-2-end-4096\n"),
] + [contains(name, want) for _, want, name in SYSCTL]


_initrd = made_initrd("busybox-initramfs", "busybox/initramfs.cpio")


EXTRA_SUITES = [
    Suite("busybox", "earlyprintk=serial,ttyS0,115200 panic=-1",
          [contains("the shell starts on the console", "built-in shell (ash)")] +
          [contains(name, want) for _, want, name in DIALOGUE if want] + KEY_CHECKS + [
              absent("the shell has job control on the console", "job control turned off",
                     "init: the shell ended"),
              contains("the shell ends at the end of its input", "init: the shell ended"),
              contains("reboot -f restarts the machine", "reboot: Restarting system\n"),
              ends_by_itself(),
          ],
          mem="256M", timeout=240, initrd=_initrd, allowed=(r"standin: ",),
          typed=(READY, lines("".join(cmd + "\n" for cmd, _, _ in DIALOGUE + SYSCTL)) + KEYS + [keys("\x04")])),
    # poweroff -f cuts the power: QEMU ends by itself, without the halt
    # that stands in when the platform has no way to power off. The boot
    # does not count the CPU's generator as entropy, so the pool is not
    # ready when the shell starts: a read of /dev/random waits for the
    # jitter entropy it generates, and the pool is full after it. The boot's
    # first messages come from the 8250 early console the "console=" option
    # names by address, and the port at that address takes over from it.
    Suite("busybox-poweroff",
          "console=uart8250,io,0x3f8,115200 panic=-1 random.trust_cpu=off random.trust_bootloader=off",
          [contains("console= starts the 8250 early console at the port's address",
                    "earlycon: uart8250 at I/O port 0x3f8 (options '115200')\n"),
           contains("the port at that address becomes the console",
                    "printk: legacy console [ttyS0] enabled\n"),
           contains("the early console leaves when the port's console starts",
                    "printk: legacy bootconsole [uart8250] disabled\n"),
           matches("the pool starts without credited entropy", r"\nPOOL-([0-9]|[0-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])\n"),
           contains("a read of /dev/random waits for the pool and gets its bytes", "\nRANDOM-8-256\n"),
           contains("poweroff -f powers the machine off", "reboot: Power down\n"),
           absent("the machine is not only halted", "System halted", "reboot: Power down"),
           Check("QEMU ends with the power-off", lambda out, t: (not t, "timed out: the machine is still on"))],
          mem="256M", timeout=90, initrd=_initrd, allowed=(r"standin: ",),
          typed=(READY, "echo POOL-$(cat /proc/sys/kernel/random/entropy_avail)\n"
                        "echo RANDOM-$(head -c 8 /dev/random | wc -c)-$(cat /proc/sys/kernel/random/entropy_avail)\n"
                        "poweroff -f\n")),
]

