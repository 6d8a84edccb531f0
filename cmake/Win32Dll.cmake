# The shipped 32-bit Windows plug-in: one self-contained deconvolution.dll.
#
# Included by plugin/CMakeLists.txt on win32 once it has defined the target
# `deconvolution`. Hosts find the three entry points by their plain names, so the
# stdcall-decorated symbols (pi_initialize@16, ...) are exported undecorated through
# deconvolution.def, and nothing else is exported. The C and C++ runtimes of the
# compiler (libgcc, libstdc++, winpthread) are linked in statically: a host's plug-in
# folder holds just this one file, and it may need only Windows' own DLLs.

if(NOT TARGET deconvolution)
  message(FATAL_ERROR "Win32Dll.cmake: define the target `deconvolution` before including it")
endif()

set(DECONV_DEF_FILE ${PROJECT_SOURCE_DIR}/plugin/deconvolution.def)
set(DECONV_RC_FILE ${PROJECT_SOURCE_DIR}/resources/deconvolution.rc)

if(EXISTS ${DECONV_RC_FILE})
  target_sources(deconvolution PRIVATE ${DECONV_RC_FILE})
  # The script may include the dialog ids from the plug-in's headers.
  set_property(SOURCE ${DECONV_RC_FILE} APPEND PROPERTY INCLUDE_DIRECTORIES
               ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/resources)
else()
  message(WARNING "Win32Dll.cmake: ${DECONV_RC_FILE} is missing; the DLL will have no dialog")
endif()

# CMake hands a .def source to the linker as the module definition.
target_sources(deconvolution PRIVATE ${DECONV_DEF_FILE})

set_target_properties(deconvolution PROPERTIES
  PREFIX ""
  OUTPUT_NAME deconvolution
  SUFFIX ".dll")

target_link_options(deconvolution PRIVATE
  # Every library the compiler brings (libgcc, libstdc++, winpthread) as an archive;
  # the Windows system libraries stay imports all the same.
  -static -static-libgcc -static-libstdc++
  # Exactly the .def file's names: without this, MinGW's ld exports every global
  # function of a DLL in which nothing is marked dllexport.
  -Wl,--exclude-all-symbols)
target_link_libraries(deconvolution PRIVATE user32 kernel32)
