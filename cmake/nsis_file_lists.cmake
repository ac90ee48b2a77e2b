# cmake -DPROGRAM_FOLDER=DIR -DOUTPUT_DIR=DIR -P nsis_file_lists.cmake
#
# Writes the installer's lists of the program folder's files: files.nsh
# installs each file and defines PROGRAM_SIZE_KB (the folder's size, for the
# uninstall entry); unfiles.nsh removes exactly those files and then each of
# their folders, deepest first, only if it is empty. So the uninstaller never
# takes what it did not put there.

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${PROGRAM_FOLDER} ${PROGRAM_FOLDER}/*)
list(SORT files)

set(install "")
set(remove "")
set(folders "")
set(bytes 0)
set(current_folder "-")
foreach(file IN LISTS files)
  get_filename_component(folder ${file} DIRECTORY)
  string(REPLACE "/" "\\" windows_file "${file}")
  string(REPLACE "/" "\\" windows_folder "${folder}")
  if(NOT folder STREQUAL current_folder)
    set(current_folder ${folder})
    if(folder STREQUAL "")
      string(APPEND install "SetOutPath \"$INSTDIR\"\n")
    else()
      string(APPEND install "SetOutPath \"$INSTDIR\\${windows_folder}\"\n")
      # Every folder on the way, for the removal.
      set(part ${folder})
      while(NOT part STREQUAL "")
        list(APPEND folders ${part})
        get_filename_component(part ${part} DIRECTORY)
      endwhile()
    endif()
  endif()
  string(APPEND install "File \"${PROGRAM_FOLDER}/${file}\"\n")
  string(APPEND remove "Delete \"$INSTDIR\\${windows_file}\"\n")
  file(SIZE ${PROGRAM_FOLDER}/${file} size)
  math(EXPR bytes "${bytes} + ${size}")
endforeach()

# Deepest first: a folder after every folder inside it.
list(REMOVE_DUPLICATES folders)
list(SORT folders)
list(REVERSE folders)
foreach(folder IN LISTS folders)
  string(REPLACE "/" "\\" windows_folder "${folder}")
  string(APPEND remove "RMDir \"$INSTDIR\\${windows_folder}\"\n")
endforeach()

math(EXPR kilobytes "(${bytes} + 1023) / 1024")
file(WRITE ${OUTPUT_DIR}/files.nsh "!define PROGRAM_SIZE_KB ${kilobytes}\n${install}")
file(WRITE ${OUTPUT_DIR}/unfiles.nsh "${remove}")
