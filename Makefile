# Kavro: top-level build.
#
#   make            build the kernel image build/kavrocore
#   make kernel-test build the test image build/kavrocore-test (in-kernel tests)
#   make run        set up the machine if needed, build, boot in QEMU
#   make test       host unit tests and guest tests, one summary
#   make host-tests build the host unit tests only
#   make bench      build the host benchmarks
#   make boot-cost  guest instructions to the end of boot (QEMU -icount)
#   make initramfs  pack INITRAMFS_SRC (default build/initramfs) into build/initramfs.cpio

# Goals that build need the machine set up and the dependency sources
# fetched. The lists of those sources are read while make reads this file,
# so a make that fetched them itself would not see them: the first make
# runs the set-up step and then makes the same goals again in a new make.
NO_SETUP_GOALS := clean setup initramfs
GOALS := $(or $(MAKECMDGOALS),all)

ifeq ($(KAVRO_SETUP_DONE)$(filter-out $(NO_SETUP_GOALS),$(GOALS)),)
KAVRO_SETUP_DONE := 1
endif

ifndef KAVRO_SETUP_DONE

.PHONY: $(GOALS) kavro-setup-then-make
$(GOALS): kavro-setup-then-make
	@:

# Builds in parallel unless asked otherwise; the test runner starts its
# own parallel build.
kavro-setup-then-make:
	@scripts/setup.sh
	@KAVRO_SETUP_DONE=1 $(MAKE) --no-print-directory \
		$(if $(filter -j%,$(MAKEFLAGS))$(filter test,$(GOALS)),,-j$(shell nproc)) \
		$(MAKECMDGOALS)

else

BUILD ?= build
O := $(BUILD)/kernel
HOSTBUILD := $(BUILD)/host

CXX := g++
CC := gcc
LD := ld
GCC_INC := $(shell $(CC) -print-file-name=include)

KERNEL_DIRS := arch/x86 init kernel mm fs block io_uring net security crypto lib ipc certs drivers

# Every .cpp and .S under the kernel directories is part of the image.
SRCS_CPP := $(shell find $(KERNEL_DIRS) -name '*.cpp' 2>/dev/null | sort)
SRCS_S := $(shell find $(KERNEL_DIRS) -name '*.S' ! -name '*.lds.S' 2>/dev/null | sort)
# A developer may leave work in progress out: make KERNEL_EXCLUDE="mm/x.cpp".
SRCS_CPP := $(filter-out $(KERNEL_EXCLUDE),$(SRCS_CPP))
# The vDSO's user-mode code is built into its own shared object, which the
# image carries as data (see below), never into the image itself.
VDSO_DIR := arch/x86/entry/vdso
VDSO_USER_SRCS := $(VDSO_DIR)/vclock_gettime.cpp $(VDSO_DIR)/vgetcpu.cpp $(VDSO_DIR)/vdso-note.S
SRCS_CPP := $(filter-out $(VDSO_USER_SRCS),$(SRCS_CPP))
SRCS_S := $(filter-out $(VDSO_USER_SRCS),$(SRCS_S))
# In-kernel test cases (*_ktest.cpp, next to the code they test) and their
# runner go only into the test image, built with KAVRO_KTEST defined.
KTEST_SRCS := $(filter %_ktest.cpp,$(SRCS_CPP)) $(sort $(wildcard tests/guest/ktest/*.cpp))
SRCS_CPP := $(filter-out %_ktest.cpp,$(SRCS_CPP))
OBJS := $(SRCS_CPP:%.cpp=$(O)/%.o) $(SRCS_S:%.S=$(O)/%.o) $(O)/generated/vdso-image-64.o
KTEST_O := $(BUILD)/ktest
KTEST_OBJS := $(KTEST_SRCS:%.cpp=$(KTEST_O)/%.o)

INCLUDES := -nostdinc -isystem $(GCC_INC) -Iinclude -Iarch/x86/include -I$(BUILD)/generated

KCXXFLAGS := -std=gnu++20 -O2 -g -ffreestanding -fno-exceptions -fno-rtti \
	-fno-asynchronous-unwind-tables -fno-unwind-tables \
	-mno-red-zone -mcmodel=kernel -mgeneral-regs-only -mno-sse -mno-mmx -mno-3dnow \
	-fno-pie -fno-pic -fno-stack-protector -fno-threadsafe-statics \
	-fno-use-cxa-atexit -fno-common -fno-strict-aliasing \
	-fno-delete-null-pointer-checks -fno-omit-frame-pointer -fcf-protection=none \
	-fno-jump-tables -falign-functions=16 \
	-Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers \
	-Wno-address-of-packed-member -Wframe-larger-than=2048 -mpreferred-stack-boundary=3 \
	-D__KERNEL__ -MMD -MP $(INCLUDES)
# make DEBUG_LOCKS=1: the lock-rule assertions (<kavro/lockdep.h>) check and
# warn; without it they compile to nothing, as in the shipped image.
ifeq ($(DEBUG_LOCKS),1)
KCXXFLAGS += -DKAVRO_DEBUG_LOCKS
endif
KASFLAGS := -ffreestanding -D__ASSEMBLY__ -D__KERNEL__ -MMD -MP $(INCLUDES)
KLDFLAGS := -m elf_x86_64 -nostdlib -z max-page-size=0x200000 -z noexecstack \
	--no-warn-rwx-segments --build-id=sha1

LDS := arch/x86/kernel/kavrocore.lds.S

# zlib, zstd and lz4 from Debian's source packages (fetched by setup).
include scripts/deps.mk

all: kernel

.PHONY: deps-check all kernel kernel-test run test host-tests bench boot-cost setup clean initramfs busybox-initramfs dynamic-initramfs

kernel: deps-check $(BUILD)/kavrocore

kernel-test: deps-check $(BUILD)/kavrocore-test

deps-check:
	@test -f $(DEPS_DIR)/zlib/inflate.c -a -f $(DEPS_DIR)/libzstd/lib/zstd.h \
		-a -f $(DEPS_DIR)/lz4/lib/lz4.c || { echo "dependency sources missing: run 'make setup'"; exit 1; }

$(BUILD)/generated/generated/compile.h: scripts/mkcompile_h.sh Makefile
	@mkdir -p $(dir $@)
	@scripts/mkcompile_h.sh "$(CXX)" "$(LD)" > $@.tmp && \
		(cmp -s $@.tmp $@ && rm -f $@.tmp || mv $@.tmp $@)

$(O)/%.o: %.cpp $(BUILD)/generated/generated/compile.h
	@mkdir -p $(dir $@)
	@echo "  CXX     $<"
	@$(CXX) $(KCXXFLAGS) -c $< -o $@

$(O)/%.o: %.S
	@mkdir -p $(dir $@)
	@echo "  AS      $<"
	@$(CC) $(KASFLAGS) -c $< -o $@

# The 64-bit vDSO: position-independent user-mode code linked at 0 with its
# own linker script, stripped, and turned by scripts/vdso2c.py into a table
# (the image bytes and the offsets the kernel needs) compiled into the image.
VDSO_O := $(BUILD)/vdso
VDSO_CXXFLAGS := -std=gnu++20 -O2 -g -fPIC -ffreestanding -fno-exceptions -fno-rtti \
	-fno-stack-protector -fno-common -fasynchronous-unwind-tables -fcf-protection=none \
	-mgeneral-regs-only -fno-jump-tables -fno-strict-aliasing -Wall -Wextra -Werror \
	-Wno-unused-parameter -MMD -MP $(INCLUDES)
VDSO_OBJS := $(VDSO_O)/vclock_gettime.o $(VDSO_O)/vgetcpu.o $(VDSO_O)/vdso-note.o

$(VDSO_O)/%.o: $(VDSO_DIR)/%.cpp
	@mkdir -p $(dir $@)
	@echo "  CXX     $< (vDSO)"
	@$(CXX) $(VDSO_CXXFLAGS) -c $< -o $@

$(VDSO_O)/%.o: $(VDSO_DIR)/%.S
	@mkdir -p $(dir $@)
	@$(CC) -D__ASSEMBLY__ -MMD -MP $(INCLUDES) -c $< -o $@

$(VDSO_O)/vdso.lds: $(VDSO_DIR)/vdso.lds.S
	@mkdir -p $(dir $@)
	@$(CC) -E -P -D__ASSEMBLY__ -D__LINKER__ $(INCLUDES) -x c $< -o $@

$(VDSO_O)/vdso64.so.dbg: $(VDSO_OBJS) $(VDSO_O)/vdso.lds
	@echo "  VDSO    $@"
	@$(LD) -m elf_x86_64 -shared -soname kavro-vdso.so.1 --hash-style=both --build-id=sha1 --eh-frame-hdr \
		-Bsymbolic -z max-page-size=4096 -z noexecstack --no-undefined \
		-T $(VDSO_O)/vdso.lds -o $@ $(VDSO_OBJS)

$(VDSO_O)/vdso64.so: $(VDSO_O)/vdso64.so.dbg
	@objcopy -S $< $@

$(O)/generated/vdso-image-64.cpp: $(VDSO_O)/vdso64.so $(VDSO_O)/vdso64.so.dbg scripts/vdso2c.py
	@mkdir -p $(dir $@)
	@echo "  VDSO2C  $@"
	@python3 scripts/vdso2c.py $(VDSO_O)/vdso64.so.dbg $(VDSO_O)/vdso64.so vdso_image_64 > $@.tmp && mv $@.tmp $@

$(O)/generated/vdso-image-64.o: $(O)/generated/vdso-image-64.cpp
	@echo "  CXX     $<"
	@$(CXX) $(KCXXFLAGS) -c $< -o $@

-include $(VDSO_OBJS:.o=.d)

$(O)/kavrocore.lds: $(LDS)
	@mkdir -p $(dir $@)
	@$(CC) -E -P -D__ASSEMBLY__ -D__LINKER__ $(INCLUDES) -x c $< -o $@

# A stand-in (*_standins.cpp) must not outlive the real definition of its
# name, nor hide one that forgot extern "C"; and the shipped image must
# carry no in-kernel test. Either way the image is refused. The symbol table
# is generated from the linked image and linked into it: see
# scripts/link-kavrocore.sh.
KLINK = LD="$(LD)" CC="$(CC)" KLDFLAGS="$(KLDFLAGS)" KASFLAGS="$(KASFLAGS)" scripts/link-kavrocore.sh
$(BUILD)/kavrocore: $(OBJS) $(DEPS_OBJS) $(O)/kavrocore.lds scripts/check-standins.py scripts/check-no-ktest.sh \
		scripts/link-kavrocore.sh scripts/kallsyms.py
	@echo "  CHECK   stand-ins"
	@python3 scripts/check-standins.py $(OBJS)
	@echo "  LD      $@"
	@$(KLINK) $@.tmp $(O) $(O)/kavrocore.lds $(OBJS) $(DEPS_OBJS)
	@scripts/check-no-ktest.sh $@.tmp
	@mv $@.tmp $@

$(KTEST_O)/%.o: %.cpp $(BUILD)/generated/generated/compile.h
	@mkdir -p $(dir $@)
	@echo "  CXX     $< (test image)"
	@$(CXX) $(KCXXFLAGS) -DKAVRO_KTEST -c $< -o $@

$(KTEST_O)/kavrocore.lds: $(LDS)
	@mkdir -p $(dir $@)
	@$(CC) -E -P -D__ASSEMBLY__ -D__LINKER__ -DKAVRO_KTEST $(INCLUDES) -x c $< -o $@

# The same objects as the shipped image plus the tests and their runner.
$(BUILD)/kavrocore-test: $(OBJS) $(KTEST_OBJS) $(DEPS_OBJS) $(KTEST_O)/kavrocore.lds \
		scripts/link-kavrocore.sh scripts/kallsyms.py
	@echo "  LD      $@"
	@$(KLINK) $@ $(KTEST_O) $(KTEST_O)/kavrocore.lds $(OBJS) $(KTEST_OBJS) $(DEPS_OBJS)

-include $(OBJS:.o=.d) $(KTEST_OBJS:.o=.d)

# The guest test programs: freestanding static programs against the user
# ABI headers with a runtime of our own, packed with the /init runner into
# the initramfs that the user-mode guest suite boots.
USER_SRC := tests/guest/user
USER_O := $(BUILD)/user
USER_CXXFLAGS := -std=gnu++20 -O2 -g -ffreestanding -fno-exceptions -fno-rtti \
	-nostdinc -isystem $(GCC_INC) -Iinclude -fno-pie -fno-pic -fno-stack-protector \
	-fno-asynchronous-unwind-tables -fcf-protection=none -Wall -Wextra -Werror \
	-Wno-unused-parameter -MMD -MP
USER_RT := $(USER_O)/rt/start.o $(USER_O)/rt/rt.o
USER_TESTS := $(sort $(patsubst $(USER_SRC)/%.cpp,%,$(wildcard $(USER_SRC)/t_*.cpp)))
USER_BENCH := $(sort $(patsubst $(USER_SRC)/%.cpp,%,$(wildcard $(USER_SRC)/bench_*.cpp)))
USER_BINS := $(USER_O)/bin/init $(USER_TESTS:%=$(USER_O)/bin/%) $(USER_BENCH:%=$(USER_O)/bin/%)

.PHONY: user-tests
.SECONDARY: $(USER_TESTS:%=$(USER_O)/%.o) $(USER_BENCH:%=$(USER_O)/%.o) $(USER_O)/init.o $(USER_RT)
user-tests: $(USER_O)/initramfs.cpio

$(USER_O)/%.o: $(USER_SRC)/%.cpp
	@mkdir -p $(dir $@)
	@echo "  CXX     $< (user)"
	@$(CXX) $(USER_CXXFLAGS) $(USER_CXXFLAGS_$*) -c $< -o $@

$(USER_O)/rt/start.o: $(USER_SRC)/rt/start.S
	@mkdir -p $(dir $@)
	@$(CC) -c $< -o $@

$(USER_O)/bin/%: $(USER_O)/%.o $(USER_RT)
	@mkdir -p $(dir $@)
	@echo "  LD      $@"
	@$(LD) -m elf_x86_64 -static -nostdlib -e _start -z noexecstack -o $@ $(USER_RT) $<

$(USER_O)/initramfs.cpio: $(USER_BINS) scripts/mkinitramfs.sh
	@rm -rf $(USER_O)/root
	@mkdir -p $(USER_O)/root/tests $(USER_O)/root/bench
	@cp $(USER_O)/bin/init $(USER_O)/root/init
	@$(if $(USER_TESTS),cp $(USER_TESTS:%=$(USER_O)/bin/%) $(USER_O)/root/tests/)
	@$(if $(USER_BENCH),cp $(USER_BENCH:%=$(USER_O)/bin/%) $(USER_O)/root/bench/)
	@scripts/mkinitramfs.sh $(USER_O)/root $@

-include $(wildcard $(USER_O)/*.d $(USER_O)/rt/*.d)

host-tests:
	@cmake -S tests/host -B $(HOSTBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(HOSTBUILD)

boot-cost: kernel
	@scripts/boot-cost.sh $(BUILD)/kavrocore

bench:
	@cmake -S tests/host -B $(BUILD)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRO_BENCH=ON >/dev/null
	@cmake --build $(BUILD)/bench --target benchmarks

setup:
	@scripts/setup.sh

# The initramfs packed from a directory tree (boot it with KAVRO_INITRD).
INITRAMFS_SRC ?= $(BUILD)/initramfs
initramfs:
	@scripts/mkinitramfs.sh $(INITRAMFS_SRC) $(BUILD)/initramfs.cpio

# The initramfs of `make run`: Debian's busybox-static with its applet
# links and the /init script of scripts/busybox/.
BUSYBOX_CPIO := $(BUILD)/busybox/initramfs.cpio
busybox-initramfs: $(BUSYBOX_CPIO)
$(BUSYBOX_CPIO): scripts/mkbusybox-root.sh scripts/busybox/init scripts/mkinitramfs.sh /bin/busybox
	@mkdir -p $(dir $@)
	@scripts/mkbusybox-root.sh $@

# The same with programs of Debian's own packages, dynamically linked, and
# their libraries: the guest suite of real clients that use the C library's
# dynamic loader.
DEBIAN_PROGRAMS := ls cat sort uniq wc head tail cut tr seq date stat id md5sum sha256sum dd env \
	basename grep sed find xargs tar gzip diff mawk
DYNAMIC_CPIO := $(BUILD)/busybox/dynamic.cpio
dynamic-initramfs: $(DYNAMIC_CPIO)
$(DYNAMIC_CPIO): scripts/mkbusybox-root.sh scripts/busybox/init scripts/mkinitramfs.sh /bin/busybox
	@mkdir -p $(dir $@)
	@scripts/mkbusybox-root.sh $@ $(foreach p,$(DEBIAN_PROGRAMS),$(firstword $(wildcard /usr/bin/$(p) /bin/$(p)) /usr/bin/$(p)))

run: kernel $(BUSYBOX_CPIO)
	@KAVRO_INITRD=$${KAVRO_INITRD-$(BUSYBOX_CPIO)} scripts/run-qemu.sh $(BUILD)/kavrocore

test:
	@scripts/run-tests.sh

clean:
	rm -rf $(BUILD)

endif
