# Lays the kit (kit/) out as a crate of a directory registry, as Debian's librust-*-dev
# packages lay theirs: OUTPUT/rustload-app-VERSION with the kit's files and its
# .cargo-checksum.json (the sha256 of each file; no package checksum).
#   cmake -DKIT=<kit folder> -DOUTPUT=<registry folder> -DVERSION=<the kit's version> -P kit-registry.cmake
set(crate ${OUTPUT}/rustload-app-${VERSION})
file(REMOVE_RECURSE ${crate}.new)
file(GLOB_RECURSE files RELATIVE ${KIT} ${KIT}/Cargo.toml ${KIT}/src/*.rs)
list(SORT files)
set(checksums "")
foreach(file IN LISTS files)
  configure_file(${KIT}/${file} ${crate}.new/${file} COPYONLY)
  file(SHA256 ${KIT}/${file} sum)
  if(checksums)
    string(APPEND checksums ",")
  endif()
  string(APPEND checksums "\"${file}\":\"${sum}\"")
endforeach()
file(WRITE ${crate}.new/.cargo-checksum.json "{\"files\":{${checksums}},\"package\":null}\n")
file(REMOVE_RECURSE ${crate})
file(RENAME ${crate}.new ${crate})
