# Assembles the served chart page from its sources: index.html with each
# linked style sheet put inline, and its script modules joined, in the order
# index.html lists them, into one inline module script.
#
#   cmake -DSOURCE_DIR=web/chart -DOUTPUT=kline_web/page.html -P assemble_page.cmake
#
# The modules keep to a form that joins safely: they import only named
# bindings from modules listed before them, on statements of the form
#   import { a, b } from "./name.js";
# and they export with `export` before a top-level declaration. A top-level
# name may be declared by one module only, since the joined modules share
# one scope.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "assemble_page.cmake needs SOURCE_DIR and OUTPUT")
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

# Script modules.
set(tag_pattern "<script type=\"module\" src=\"[a-z_]+\\.js\"></script>\n?")
string(REGEX MATCHALL "${tag_pattern}" tags "${page}")
if(NOT tags)
  message(FATAL_ERROR "index.html lists no script module")
endif()
set(joined "")
set(modules "")
set(declared "")
foreach(tag IN LISTS tags)
  string(REGEX REPLACE ".*src=\"([a-z_]+)\\.js\".*" "\\1" module "${tag}")
  file(READ "${SOURCE_DIR}/${module}.js" code)
  set(code "\n${code}")

  string(REGEX MATCHALL "from \"\\./[a-z_]+\\.js\"" sources "${code}")
  foreach(source IN LISTS sources)
    string(REGEX REPLACE "from \"\\./([a-z_]+)\\.js\"" "\\1" imported "${source}")
    if(NOT imported IN_LIST modules)
      message(FATAL_ERROR "${module}.js imports ${imported}.js, which index.html does not list before it")
    endif()
  endforeach()
  string(REGEX REPLACE "\nimport[ \t\n]*{[^}]*}[ \t\n]*from[ \t\n]*\"\\./[a-z_]+\\.js\";" "" code "${code}")
  if(code MATCHES "\n[ \t]*import[ \t\n{*\"']")
    message(FATAL_ERROR "${module}.js: an import that is not of the form import { ... } from \"./name.js\";")
  endif()
  string(REPLACE "\nexport " "\n" code "${code}")
  if(code MATCHES "\nexport[ \t\n{*]")
    message(FATAL_ERROR "${module}.js: an export that is not `export` before a declaration")
  endif()
  string(TOLOWER "${code}" lower)
  string(FIND "${lower}" "</script" closing)
  if(NOT closing EQUAL -1)
    message(FATAL_ERROR "${module}.js: contains </script")
  endif()

  string(REGEX MATCHALL "\n(async function|function|const|let|class) [A-Za-z_][A-Za-z0-9_]*" names "${code}")
  foreach(name IN LISTS names)
    string(REGEX REPLACE ".* " "" name "${name}")
    if(name IN_LIST declared)
      message(FATAL_ERROR "${module}.js declares ${name}, which an earlier module declares too")
    endif()
    list(APPEND declared "${name}")
  endforeach()

  list(APPEND modules "${module}")
  string(APPEND joined "\n// --- ${module}.js${code}")
  string(REPLACE "${tag}" "" page "${page}")
endforeach()

# The joined script stands where the comment before the modules was.
set(marker "<!-- One module per part, each after the modules it imports. -->\n")
string(FIND "${page}" "${marker}" mark)
if(mark EQUAL -1)
  message(FATAL_ERROR "index.html: the comment before the modules is missing")
endif()
string(REPLACE "${marker}" "<script type=\"module\">${joined}</script>\n" page "${page}")

file(WRITE "${OUTPUT}" "${page}")
