# The file-system suites added after the core VFS run in the ktest boot.
from suites import matches

EXTRA_CHECKS = {
    "ktest": [
        matches("ktest suite anon_inodes ran", r"ktest: anon_inodes\.\w+: "),
        matches("ktest suite splice ran", r"ktest: splice\.\w+: "),
        matches("ktest suite mount_ns ran", r"ktest: mount_ns\.\w+: "),
        matches("ktest suite shmem_mmap ran", r"ktest: shmem_mmap\.\w+: "),
        matches("ktest suite fsopen ran", r"ktest: fsopen\.\w+: "),
        matches("ktest suite libfs ran", r"ktest: libfs\.\w+: "),
        matches("ktest suite nsfs ran", r"ktest: nsfs\.\w+: "),
        matches("ktest suite idmapped_attr ran", r"ktest: idmapped_attr\.\w+: "),
    ],
}
