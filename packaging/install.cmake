# Builds and installs the files that go with the binary: the manual page
# ostrel(1) from its scdoc source, the bash completion, the copyright file and
# the changelog (both compressed as Debian wants them: gzip -9n, so that the
# same sources give the same bytes).

find_program(SCDOC_EXECUTABLE scdoc REQUIRED)
find_program(GZIP_EXECUTABLE gzip REQUIRED)

# The changelog's newest entry is this version's: a version raised without
# an entry would ship a changelog that says nothing about it.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog OSTREL_CHANGELOG_TOP LIMIT_COUNT 1)
string(REPLACE "." "\\." OSTREL_VERSION_PATTERN "${PROJECT_VERSION}")
if(NOT OSTREL_CHANGELOG_TOP MATCHES "^ostrel \\(${OSTREL_VERSION_PATTERN}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with '${OSTREL_CHANGELOG_TOP}'; "
                      "its newest entry must be for version ${PROJECT_VERSION}")
endif()

# The manual page carries the date of that entry, not the day it was built.
set(OSTREL_RELEASE_EPOCH "")
find_program(DPKG_PARSECHANGELOG dpkg-parsechangelog)
if(DPKG_PARSECHANGELOG)
  execute_process(
    COMMAND ${DPKG_PARSECHANGELOG} -l ${CMAKE_SOURCE_DIR}/packaging/changelog -S Timestamp
    OUTPUT_VARIABLE OSTREL_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog)

set(OSTREL_DOC_DIR ${CMAKE_BINARY_DIR}/doc)
configure_file(${CMAKE_SOURCE_DIR}/doc/ostrel.1.scd ${OSTREL_DOC_DIR}/ostrel.1.scd @ONLY)
add_custom_command(OUTPUT ${OSTREL_DOC_DIR}/ostrel.1 ${OSTREL_DOC_DIR}/ostrel.1.gz
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${OSTREL_RELEASE_EPOCH}
          sh -c "\"$0\" < ostrel.1.scd > ostrel.1 && \"$1\" -9n -c ostrel.1 > ostrel.1.gz"
          ${SCDOC_EXECUTABLE} ${GZIP_EXECUTABLE}
  DEPENDS ${OSTREL_DOC_DIR}/ostrel.1.scd
  WORKING_DIRECTORY ${OSTREL_DOC_DIR}
  COMMENT "Building the manual page ostrel(1)"
  VERBATIM)
add_custom_command(OUTPUT ${OSTREL_DOC_DIR}/changelog.gz
  COMMAND sh -c "\"$0\" -9n -c \"$1\" > changelog.gz"
          ${GZIP_EXECUTABLE} ${CMAKE_SOURCE_DIR}/packaging/changelog
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  WORKING_DIRECTORY ${OSTREL_DOC_DIR}
  VERBATIM)
add_custom_target(ostrel_doc ALL DEPENDS ${OSTREL_DOC_DIR}/ostrel.1.gz ${OSTREL_DOC_DIR}/changelog.gz)

install(FILES ${OSTREL_DOC_DIR}/ostrel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${OSTREL_DOC_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Bash completion goes where bash-completion looks: its completionsdir, taken
# relative to bash-completion's own prefix, so that the install prefix is
# honoured (/usr for the package, /usr/local by default for cmake --install;
# bash-completion searches both through XDG_DATA_DIRS).
set(OSTREL_COMPLETIONS_DIR share/bash-completion/completions)
pkg_get_variable(BASH_COMPLETION_DIR bash-completion completionsdir)
pkg_get_variable(BASH_COMPLETION_PREFIX bash-completion prefix)
if(BASH_COMPLETION_DIR AND BASH_COMPLETION_PREFIX
   AND BASH_COMPLETION_DIR MATCHES "^${BASH_COMPLETION_PREFIX}/(.+)$")
  set(OSTREL_COMPLETIONS_DIR ${CMAKE_MATCH_1})
endif()
set(OSTREL_BASH_COMPLETION_DIR ${OSTREL_COMPLETIONS_DIR} CACHE STRING
    "Where the bash completion is installed, relative to the install prefix")
install(FILES ${CMAKE_SOURCE_DIR}/packaging/bash-completion/ostrel
        DESTINATION ${OSTREL_BASH_COMPLETION_DIR})
