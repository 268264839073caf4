# Thin front end over the CMake presets.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: demo test sanitize asan tsan fuzz bench overhead clean

# One simulated task end to end (examples/demo/run_demo.sh); builds only what
# the run needs.
demo:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target guestwarden talox-client VBoxManage VBoxHeadless
	examples/demo/run_demo.sh build/release

test:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	ctest --preset release -j $(JOBS)

asan tsan:
	cmake --preset $@ >/dev/null
	cmake --build --preset $@ -j $(JOBS)
	ctest --preset $@ -j $(JOBS)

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
# pause latency (bench/overhead/run_overhead.sh; about 15 minutes).
overhead:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target guestwarden talox-client VBoxManage VBoxHeadless overhead_probe bare_loop
	bench/overhead/run_overhead.sh build/release

clean:
	rm -rf build
