# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Writes OUT, a header naming the commit the tree was built from, at every
# build (the commit changes without a source file changing), and only when
# it differs, so that nothing is compiled again for nothing. From git;
# in a tree without its history (a Debian source package), from the file
# .commit that tools/package.sh leaves there; else "unknown".
#
#   cmake -DSOURCE_DIR=... -DOUT=... -P BuildCommit.cmake
set(commit "unknown")
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
if(NOT failed AND head MATCHES "^[0-9a-f]+$")
  set(commit "${head}")
  execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE changed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(changed)
    set(commit "${commit}-modified")
  endif()
elseif(EXISTS "${SOURCE_DIR}/.commit")
  file(STRINGS "${SOURCE_DIR}/.commit" kept LIMIT_COUNT 1 REGEX "^[0-9a-f]+(-modified)?$")
  if(kept)
    set(commit "${kept}")
  endif()
endif()
set(text "// Written by cmake/BuildCommit.cmake at build time.\n#define KEYRESP_COMMIT \"${commit}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
