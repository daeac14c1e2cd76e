# User commands over the CMake build. Each first makes sure the Debian
# packages and zlib's source are there (scripts/setup.sh).
BUILD       ?= build
BENCH_BUILD ?= build-bench
JOBS        ?= $(shell nproc)
FIRMWARE    ?= bios
CMAKE_FLAGS ?=
# The build's own make runs below this one: no "Entering directory" lines.
MAKEFLAGS   += --no-print-directory

.PHONY: all deps configure build test run image bench clean

all: build

deps:
	@./scripts/setup.sh

# The test build: every unit test, fuzzer and boot test. `make run` builds
# its image in the same folder, so a later `make test` goes on from there.
# Configured once (scripts/configure.sh); `cmake --build` configures again
# by itself when a CMake file changes.
configure: deps
	@./scripts/configure.sh $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVAK_SANITIZE=ON $(CMAKE_FLAGS)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Build everything and run every test: host unit tests (ASan + UBSan),
# QEMU boot tests, bounded fuzz runs.
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Build the image around the sample kernel (and only that: no tests) and
# boot it in QEMU; the serial console shows here, and QEMU ends when the
# sample kernel reports.
# FIRMWARE=bios (default: SeaBIOS, QEMU's own loader), uefi (OVMF x64, the
# image as an EFI application from a FAT volume) or uefi32 (OVMF ia32
# through its loader, the 32-bit hand-over).
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target boot_image
	@./scripts/run_image.sh $(BUILD) $(FIRMWARE)

# An image around any kernel ELF64: make image KERNEL=kernel.elf OUT=tovak.img
# OUT is the file written, exactly; the arguments are checked before
# anything is configured or built. Its own optimised folder, in which only
# the image tool and the image are built.
image:
	@test -n "$(KERNEL)" || { echo "usage: make image KERNEL=<elf> OUT=<file>"; exit 2; }
	@test -n "$(OUT)" || { echo "usage: make image KERNEL=<elf> OUT=<file>"; exit 2; }
	@if [ -d "$(KERNEL)" ]; then echo >&2 "make image: KERNEL=$(KERNEL) is a directory, not a kernel ELF file"; exit 2; fi
	@if [ ! -e "$(KERNEL)" ]; then echo >&2 "make image: KERNEL=$(KERNEL): no such file"; exit 2; fi
	@if [ ! -r "$(KERNEL)" ]; then echo >&2 "make image: KERNEL=$(KERNEL) cannot be read"; exit 2; fi
	@if [ -d "$(OUT)" ]; then echo >&2 "make image: OUT=$(OUT) is a directory; name the image file to write"; exit 2; fi
	@case "$(OUT)" in */) echo >&2 "make image: OUT=$(OUT) ends in /; name the image file to write"; exit 2;; esac
	@if [ ! -d "$(dir $(abspath $(OUT)))" ]; then echo >&2 "make image: OUT=$(OUT): the directory $(dir $(abspath $(OUT))) does not exist"; exit 2; fi
	@./scripts/setup.sh
	@./scripts/configure.sh $(BUILD)-image -DCMAKE_BUILD_TYPE=Release -DTOVAK_SANITIZE=OFF \
	    -DTOVAK_KERNEL="$(abspath $(KERNEL))" -DTOVAK_IMAGE_OUT="$(abspath $(OUT))"
	@cmake --build $(BUILD)-image -j $(JOBS) --target boot_image_user
	@echo "wrote $(OUT)"

# The benchmarks in their own optimised, unsanitised folder: first the
# programs and what they measure (no tests), then the runs, one after the
# other with nothing else building.
bench: deps
	@./scripts/configure.sh $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTOVAK_SANITIZE=OFF
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target bench_programs
	@cmake --build $(BENCH_BUILD) --target run_bench

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) $(BUILD)-image
