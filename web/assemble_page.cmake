# Assembles the served chart page from its sources: index.html with each
# linked style sheet put inline, and its one script module, main.js, bundled
# with the modules it imports into one inline module script. The bundler
# keeps each module's scope its own and refuses an import that no module
# exports.
#
#   cmake -DSOURCE_DIR=web/chart -DOUTPUT=kline_web/page.html -DESBUILD=/usr/bin/esbuild \
#         -P assemble_page.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT OUTPUT OR NOT ESBUILD)
  message(FATAL_ERROR "assemble_page.cmake needs SOURCE_DIR, OUTPUT and ESBUILD")
endif()

file(READ "${SOURCE_DIR}/index.html" page)

# Style sheets.
string(REGEX MATCHALL "<link rel=\"stylesheet\" href=\"[a-z_]+\\.css\">" links "${page}")
foreach(link IN LISTS links)
  string(REGEX REPLACE ".*href=\"([a-z_]+\\.css)\".*" "\\1" sheet "${link}")
  file(READ "${SOURCE_DIR}/${sheet}" css)
  string(FIND "${css}" "</style" closing)
  if(NOT closing EQUAL -1)
    message(FATAL_ERROR "${sheet}: contains </style")
  endif()
  string(REPLACE "${link}" "<style>\n${css}</style>" page "${page}")
endforeach()

# The script module.
set(entry_tag "<script type=\"module\" src=\"main.js\"></script>")
string(FIND "${page}" "${entry_tag}" mark)
if(mark EQUAL -1)
  message(FATAL_ERROR "index.html: no ${entry_tag}")
endif()
string(REGEX MATCHALL "<script type=\"module\"" modules "${page}")
list(LENGTH modules module_count)
if(NOT module_count EQUAL 1)
  message(FATAL_ERROR "index.html: main.js must be its only script module")
endif()

execute_process(
  COMMAND "${ESBUILD}" main.js --bundle --format=esm --charset=utf8 --log-level=warning
  WORKING_DIRECTORY "${SOURCE_DIR}"
  OUTPUT_VARIABLE code
  ERROR_VARIABLE warnings
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "esbuild could not bundle main.js:\n${warnings}")
endif()
if(warnings)
  message(FATAL_ERROR "esbuild warned while bundling main.js:\n${warnings}")
endif()
string(TOLOWER "${code}" lower)
string(FIND "${lower}" "</script" closing)
if(NOT closing EQUAL -1)
  message(FATAL_ERROR "the bundled script contains </script")
endif()

string(REPLACE "${entry_tag}" "<script type=\"module\">\n${code}</script>" page "${page}")
file(WRITE "${OUTPUT}" "${page}")
