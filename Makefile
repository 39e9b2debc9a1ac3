# Thin wrapper over CMake + Ninja. Every target first makes sure the Debian
# packages are there.
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps build test demo bench sanitize asan tsan clean windows test-windows dist install

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j2

# The Windows program, cross-built with mingw-w64: build-win/Brenvale.exe.
# The libraries it links are built once from Debian's source packages into a
# cache outside the clone (scripts/windows-deps.sh).
WIN_BUILD ?= build-win
# More CMake settings for it, e.g. -DBRENVALE_TESTS=OFF for the exe alone.
WIN_CMAKE_FLAGS ?=
windows:
	@prefix=$$(bash scripts/windows-deps.sh | tail -n 1) && \
	cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DBRENVALE_E2E=OFF -DBRENVALE_WIN_PREFIX="$$prefix" $(WIN_CMAKE_FLAGS) && \
	cmake --build $(WIN_BUILD)

# The Windows release: dist/Brenvale-<version>-windows-x64.zip with the exe,
# the Chinese user guide, LICENSE, the third-party notices derived from the
# exe's link, and SHA256SUMS. The same commit always gives the same bytes.
DIST ?= dist
dist: windows
	/usr/bin/python3 scripts/dist.py build $(WIN_BUILD) $(DIST)

# Linux: the program and its man page under PREFIX (DESTDIR is honoured).
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The unit tests cross-built and run under wine, then the end-to-end suite
# run against build-win/Brenvale.exe under wine, the release zip included.
test-windows: build dist
	BRENVALE_DIST_DIR=$(abspath $(DIST)) bash scripts/test-windows.sh $(BUILD) $(WIN_BUILD)

# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, and
# the download, comment, image, archive and pace tests and the shared
# session under ThreadSanitizer. A report anywhere,
# in the tests or in the program they run, fails the run.
SAN_ENV = ASAN_OPTIONS=exitcode=86:detect_leaks=1:abort_on_error=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=87 \
  TSAN_OPTIONS=exitcode=66:halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp

sanitize: asan tsan

asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DBRENVALE_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=undefined
	cmake --build build-asan
	cd build-asan && $(SAN_ENV) ctest --output-on-failure -j2

tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENVALE_SANITIZE=thread
	cmake --build build-tsan --target Brenvale e2e_tests unit_tests
	cd build-tsan && $(SAN_ENV) ctest --output-on-failure -j2 -R '^(DownloadTest|CommentTest|CommentHtml|ImagesTest|ArchiveTest|PaceTest|RunSession)'

demo: build
	bash scripts/demo.sh

# The converter of -md first (a few seconds), then the program against curl,
# then -media against curl on 50 videos of 50 MB and of 5 MB (written under
# /tmp and removed after each run; 2.5 GB at a time).
bench: build
	bash bench/markdown.sh
	bash bench/compare.sh
	bash bench/media.sh
	bash bench/epub.sh
	bash bench/pdf.sh
	bash bench/pace.sh

clean:
	rm -rf $(BUILD)
