# The suite again with the portable byte-class code that targets without
# SSE2 use (the field splitter and the newline search): __SSE2__ undefined
# for every file. Checks first that the text reader then really holds no
# SSE2 code path.
portable_text=$(c++ -std=c++20 -U__SSE2__ -E -Iinclude -Ilib/libc \
  lib/libc/net/servent_text.cc) || fail "servent_text.cc: not preprocessed"
! grep -q '_mm_' <<< "$portable_text" ||
  fail "servent_text.cc still uses SSE2 intrinsics without __SSE2__"
cmake -S . -B build-ci-portable -G Ninja -DSERVDB_WERROR=ON \
  -DCMAKE_C_FLAGS=-U__SSE2__ -DCMAKE_CXX_FLAGS=-U__SSE2__
cmake --build build-ci-portable -j "$jobs"
grep -q 'U__SSE2__' build-ci-portable/build.ninja ||
  fail "the flag is not in the build"
ctest --test-dir build-ci-portable --output-on-failure -j "$jobs"
