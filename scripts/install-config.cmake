# Installs the sample configurations (every file of KORVANE_CONFIG_SAMPLES)
# into etc/korvane of the install tree without overwriting the operator's:
# a file that is missing gets the sample; one that is there and differs from
# the sample is kept, and the sample goes beside it as <name>.sample, the
# newest sample to compare with after an upgrade. Run by `cmake --install`
# (install(SCRIPT) in the top CMakeLists.txt, the last install rule, so that
# its lines end the install's output); honours DESTDIR as every install rule
# does. Its last lines are the files it kept, then the reminder that programs
# already running go on with the old ones until restarted.
set(dest_dir "${CMAKE_INSTALL_PREFIX}/etc/korvane")
# What file(INSTALL) writes to: DESTDIR goes before the prefix.
set(real_dir "$ENV{DESTDIR}${dest_dir}")
file(GLOB samples LIST_DIRECTORIES false "${KORVANE_CONFIG_SAMPLES}/*")
set(kept "")
foreach(sample IN LISTS samples)
  get_filename_component(name "${sample}" NAME)
  set(target "${real_dir}/${name}")
  if(NOT EXISTS "${target}")
    file(INSTALL DESTINATION "${dest_dir}" TYPE FILE FILES "${sample}")
    continue()
  endif()
  file(SHA256 "${target}" have)
  file(SHA256 "${sample}" want)
  if(have STREQUAL want)
    message(STATUS "Up-to-date: ${target}")
    continue()
  endif()
  file(INSTALL DESTINATION "${dest_dir}" TYPE FILE FILES "${sample}" RENAME "${name}.sample")
  list(APPEND kept "${target}")
endforeach()
foreach(target IN LISTS kept)
  message(STATUS "Keeping: ${target} (it differs from the sample; the new sample is ${target}.sample)")
endforeach()
message(STATUS "Restart korvane-server and korvane-agent where they are running: "
               "until then they run the programs they started with.")
