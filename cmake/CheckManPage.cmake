# Checks the manual page as the build filled it in from doc/unres.1.in (MAN_PAGE: <build>/doc/unres.1).
#   CHECK=render     no @NAME@ of the template is left, groff -ww reports nothing and man -l formats
#                    it with every section present.
#   CHECK=catalogue  every report line in REPORT_SOURCES appears in the page, under the heading of
#                    its indentation (column 0, two spaces, four spaces).
#   cmake -DMAN_PAGE=<file> -DGROFF=<groff> [-DMAN=<man>] [-DREPORT_SOURCES=<file;...>] -DCHECK=...
#         -P CheckManPage.cmake

function(run_clean what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "${what} (exit ${rc}) wrote:\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

if(NOT GROFF OR (CHECK STREQUAL "render" AND NOT MAN))
  message(FATAL_ERROR "groff or man not found (GROFF=${GROFF}, MAN=${MAN}): install groff-base and "
                      "man-db, then configure again")
endif()

if(CHECK STREQUAL "render")
  file(STRINGS "${MAN_PAGE}" unfilled REGEX "@[A-Z_]+@")
  if(unfilled)
    message(FATAL_ERROR "${MAN_PAGE} keeps names of the template that were not filled in:\n${unfilled}")
  endif()
  run_clean("groff -ww -z -man" "${GROFF}" -ww -z -man "${MAN_PAGE}")
  run_clean("man -l" "${CMAKE_COMMAND}" -E env MANWIDTH=80 MANPAGER=cat PAGER=cat LC_ALL=C.UTF-8
            "${MAN}" --warnings -l "${MAN_PAGE}")
  foreach(heading "UNRES(1)" NAME SYNOPSIS DESCRIPTION REPORT "EXIT STATUS" SAFETY TIMES EXAMPLES
                  WINDOWS)
    string(FIND "${output}" "${heading}" at)
    if(at LESS 0)
      message(FATAL_ERROR "man -l output lacks \"${heading}\":\n${output}")
    endif()
  endforeach()
  return()
endif()

if(NOT CHECK STREQUAL "catalogue")
  message(FATAL_ERROR "unknown CHECK '${CHECK}'")
endif()

# One unwrapped, unhyphenated line per output line; runs of blanks become one space.
run_clean("groff" "${GROFF}" -man -Tascii -P-cbou -rLL=2000n -rHY=0 "${MAN_PAGE}")
string(REGEX REPLACE "[ \t]+" " " page "${output}")

# The page's REPORT section, cut at the three level headings.
set(headings "Lines at column 0" "Lines indented by two spaces" "Lines indented by four spaces"
             "EXIT STATUS")
foreach(index RANGE 0 2)
  list(GET headings ${index} first)
  math(EXPR next "${index} + 1")
  list(GET headings ${next} last)
  string(FIND "${page}" "\n ${first}\n" begin)
  string(FIND "${page}" "\n${last}\n" end)  # a section heading
  if(end LESS 0)
    string(FIND "${page}" "\n ${last}\n" end)  # a subsection heading
  endif()
  if(begin LESS 0 OR end LESS begin)
    message(FATAL_ERROR "the page has no section \"${first}\" before \"${last}\"")
  endif()
  math(EXPR length "${end} - ${begin}")
  # One variable per level: the text holds semicolons, so it cannot be a list element.
  string(SUBSTRING "${page}" ${begin} ${length} section_${index})
endforeach()

# Report lines are the string literals that start with the indentation of their level: the
# constants of report.h, and the fixed parts of the lines built from placeholders.
set(count 0)
foreach(source IN LISTS REPORT_SOURCES)
  file(STRINGS "${source}" lines)
  set(continued "")
  foreach(line IN LISTS lines)
    # A constant whose text the formatter put on the line after its name.
    if(continued AND line MATCHES "^ *\"")
      string(STRIP "${line}" line)
      set(line "${continued} ${line}")
    endif()
    set(continued "")
    if(line MATCHES "(rl[A-Za-z]+ =)$")
      set(continued "${CMAKE_MATCH_1}")
      continue()
    endif()
    if(NOT line MATCHES "(rl[A-Za-z]+ = |return |line = )\"(( *)([^\"\\\\]+)[^\"]*)\"")
      continue()
    endif()
    set(text "${CMAKE_MATCH_4}")
    string(LENGTH "${CMAKE_MATCH_3}" indent)
    string(STRIP "${text}" text)
    # Columns padded with spaces read as the page's runs of blanks do.
    string(REGEX REPLACE "[ \t]+" " " text "${text}")
    math(EXPR level "${indent} / 2")
    if(NOT indent MATCHES "^(0|2|4)$")
      message(FATAL_ERROR "report line with ${indent} leading spaces: ${CMAKE_MATCH_2}")
    endif()
    string(FIND "${section_${level}}" "\n ${text}" at)
    if(at LESS 0)
      list(GET headings ${level} heading)
      message(FATAL_ERROR "the page does not list \"${text}\" under \"${heading}\"")
    endif()
    math(EXPR count "${count} + 1")
  endforeach()
endforeach()
# Eleven constants and four lines with placeholders; fewer means the sources were misread.
if(count LESS 15)
  message(FATAL_ERROR "found only ${count} report lines in ${REPORT_SOURCES}")
endif()
message(STATUS "${count} report lines listed in the manual page")
