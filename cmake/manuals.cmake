# Writes the host tools' manual pages and shell completions into OUTPUT: rustload's from its
# own command definitions (rustload write-manuals), the pages of rustload-check and
# rustload-cc from tool/man, each compressed as Debian keeps them, and the links of the
# programs that are another's other name (cargo-rustload, rustload-c++).
#   cmake -DRUSTLOAD=PROGRAM -DPAGES=tool/man -DOUTPUT=DIR -P manuals.cmake
file(REMOVE_RECURSE ${OUTPUT})
file(MAKE_DIRECTORY ${OUTPUT}/man ${OUTPUT}/bash ${OUTPUT}/fish)
execute_process(COMMAND ${RUSTLOAD} write-manuals --man ${OUTPUT}/man --bash ${OUTPUT}/bash/rustload
                        --fish ${OUTPUT}/fish/rustload.fish
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "rustload write-manuals failed")
endif()
file(GLOB hand_written ${PAGES}/*.1)
file(COPY ${hand_written} DESTINATION ${OUTPUT}/man)
file(GLOB pages ${OUTPUT}/man/*.1)
foreach(page IN LISTS pages)
  # -n: no name or time stamp in the file, so that the same page is the same file.
  execute_process(COMMAND gzip -9nf ${page} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${page} failed")
  endif()
endforeach()
file(CREATE_LINK rustload.1.gz ${OUTPUT}/man/cargo-rustload.1.gz SYMBOLIC)
file(CREATE_LINK rustload-cc.1.gz ${OUTPUT}/man/rustload-c++.1.gz SYMBOLIC)
# bash-completion loads a command's completion by the command's name.
file(CREATE_LINK rustload ${OUTPUT}/bash/cargo-rustload SYMBOLIC)
file(TOUCH ${OUTPUT}/stamp)
