# Thin front end over the CMake presets.
JOBS ?= $(shell nproc)
# The end-to-end and campaign tests mostly wait (VirtualBox's pauses, the
# harness's one-second passes), so CTest runs up to three tests per core
# (at most eight more than the cores).
TEST_JOBS ?= $(shell j=$(JOBS); echo $$(( j * 3 < j + 8 ? j * 3 : j + 8 )))
FUZZ_SECONDS ?= 60

.PHONY: demo test sanitize asan tsan fuzz bench overhead clean soak many-tasks fresh-root-check

# Missing Debian packages (cmake/debian-packages.txt) are installed first when
# this user may (root, or sudo without a password); otherwise the make stops
# with the apt-get line that would install them.
PACKAGES = sh cmake/ensure-packages.sh

# One simulated task end to end (examples/demo/run_demo.sh); builds only what
# the run needs.
demo:
	@$(PACKAGES) build
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target guestwarden talox-client VBoxManage VBoxHeadless
	examples/demo/run_demo.sh build/release

test:
	@$(PACKAGES) test
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	ctest --preset release -j $(TEST_JOBS)

asan tsan:
	@$(PACKAGES) test
	cmake --preset $@ >/dev/null
	cmake --build --preset $@ -j $(JOBS)
	ctest --preset $@ -j $(TEST_JOBS)

sanitize: asan tsan

fuzz:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	./fuzz/run_all.sh build/fuzz $(FUZZ_SECONDS)

bench:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	@for b in build/release/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

# guestwarden's whole-process overhead against a bare loop and the suspend to
# pause latency (bench/overhead/run_overhead.sh; about 15 minutes), pinned to
# the cores OVERHEAD_CPUS (taskset list; empty: not pinned). PASSES and
# TRIALS shorten a run for development.
OVERHEAD_CPUS ?= 12,13
overhead:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target guestwarden talox-client VBoxManage VBoxHeadless overhead_probe bare_loop gw_alloc_count supervise_bench
	CPUS=$(OVERHEAD_CPUS) bench/overhead/run_overhead.sh build/release

clean:
	rm -rf build

# Kill campaign: SIGKILL at seeded random moments to a checkpointing task's
# harness, VM, VBoxManage commands or client (tests/soak/README.md).
SOAK_KILLS ?= 50
SOAK_SEED ?=
soak:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target guestwarden talox-client VBoxManage VBoxHeadless
	python3 tests/soak/kill_campaign.py --build build/release --kills $(SOAK_KILLS) $(if $(SOAK_SEED),--seed $(SOAK_SEED))

# Sixteen tasks started at once on one VirtualBox home, pinned to two cores.
many-tasks:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target guestwarden talox-client VBoxManage VBoxHeadless
	python3 tests/soak/many_tasks.py --build build/release --tasks 16 --cpus 0,1

# Both README commands on a freshly bootstrapped Debian 12 root that has only
# what a new C++ machine has (scripts/fresh_root_check.sh; needs root and the
# network, takes about half an hour; not part of CI).
FRESH_ROOT ?= /var/tmp/guestwarden-fresh-root
fresh-root-check:
	scripts/fresh_root_check.sh $(FRESH_ROOT)
