# CTest reads this after the tests of every program have been discovered (see
# tests/CMakeLists.txt). Every threaded test is held to the threaded programs'
# time limit; the few that run long get limits of their own here, about six
# times what they took under ThreadSanitizer beside other tests (ctest -j3) on
# a machine loaded twice over and more (a busy loop per core, other builds and
# test runs beside them; load average 20 to 35 on 8 cores): the tracker and
# mapper on the sideways walk 129 s, the relocalizer's new views 127 s, the
# still-camera image-target cases from an off-axis photograph up to 114 s,
# the exit tests while initialising or mapping up to 163 s (each writes its
# host's frames first; the other exit tests took up to 89 s). The
# end-to-end run paces its frames by the wall clock, stretched by the
# machine's load at most eightfold (at most 480 frames of 0.2 s each, 768 s):
# it took 475 s. A name that no program holds any more is ignored. The limit
# is also the test's cost, so that CTest starts the long tests first and the
# short ones fill the time beside them.
set(orbweave_long_threaded_tests
  "TrackerMapper.InitialisesTracksAndGrowsTheMapOnASidewaysWalk=780"
  "Relocalizer.NewViewsRelocalizeNearTheTruth=780"
  "AnalyzerTargetTest/OffAxisModel.StaysWhereItWasFound/floor0_y20_focal100=690"
  "AnalyzerTargetTest/OffAxisModel.StaysWhereItWasFound/floor25_x25_focal100=690"
  "AnalyzerTargetTest/OffAxisModel.StaysWhereItWasFound/floor25_x15_focal110=690"
  "AnalyzerTargetTest/OffAxisModel.StaysWhereItWasFound/wall0_x20_focal100=690"
  "AnalyzerTargetTest/OffAxisModel.StaysWhereItWasFound/wall35_y20_focal90=690"
  "Workers/ExitWithALiveContext.EndsCleanly/stereo_by_return=990"
  "Workers/ExitWithALiveContext.EndsCleanly/stereo_by_exit=990"
  "Workers/ExitWithALiveContext.EndsCleanly/stereo_by_thread=990"
  "Workers/ExitWithALiveContext.EndsCleanly/mapping_by_return=990"
  "Workers/ExitWithALiveContext.EndsCleanly/mapping_by_exit=990"
  "Workers/ExitWithALiveContext.EndsCleanly/mapping_by_thread=990"
  "EndToEnd.InitialisesTracksRelocalizesAndReloadsThroughTheCInterface=1500")

# gtest_discover_tests leaves each program's test names in <program>_TESTS.
get_cmake_property(orbweave_variables VARIABLES)
set(orbweave_threaded_lists "")
foreach(variable IN LISTS orbweave_variables)
  if(variable MATCHES "_threaded_tests_TESTS$")
    list(APPEND orbweave_threaded_lists ${variable})
  endif()
endforeach()

# The exit tests run three host programs at a time: CTest counts each as three
# processors' work.
foreach(list_name IN LISTS orbweave_threaded_lists)
  foreach(name IN LISTS ${list_name})
    if(name MATCHES "ExitWithALiveContext")
      set_tests_properties("${name}" PROPERTIES PROCESSORS 3)
    endif()
  endforeach()
endforeach()

foreach(entry IN LISTS orbweave_long_threaded_tests)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 limit)
  foreach(list_name IN LISTS orbweave_threaded_lists)
    list(FIND ${list_name} "${name}" position)
    if(position GREATER -1)
      set_tests_properties("${name}" PROPERTIES TIMEOUT ${limit} COST ${limit})
    endif()
  endforeach()
endforeach()
