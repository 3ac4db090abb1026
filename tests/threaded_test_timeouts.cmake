# CTest reads this after the tests of every program have been discovered (see
# tests/CMakeLists.txt). Every threaded test is held to the threaded programs'
# time limit; the few that run long get limits of their own here, about six
# times what they took under ThreadSanitizer beside other tests on a machine
# loaded twice over (155, 57, 46 and 42 s; the exit runs 173 and 73 s on two
# loaded cores, the exit during map loads 105 s beside a busy loop per core;
# the two still-camera tests of image targets from off-axis photographs 136
# and 109 s). A name that no program holds any more is ignored. The limit
# is also the test's cost, so that CTest starts the long tests first and the
# short ones fill the time beside them.
set(orbweave_long_threaded_tests
  "TargetDetection.DetectionRateOverScalesAndRotations=900"
  "TrackerMapper.InitialisesTracksAndGrowsTheMapOnASidewaysWalk=360"
  "Relocalizer.DroppingEveryMapWhileRequestsAreInFlight=300"
  "ApiContextTest.DestroyResetAndLoadWhileWorkersRun=300"
  "ExitWithALiveContext.WhileInitialisingAndMapping=600"
  "ExitWithALiveContext.WhileRelocalizingAndScanning=300"
  "ExitWithALiveContext.WhileLoadingAMap=400"
  "AnalyzerTargetTest.AModelFromAnOffAxisPhotographStaysWhereItWasFound=800"
  "AnalyzerTargetTest.TheFirstPoseIsTheSettledFitOfTheDetectionFrame=700")

# gtest_discover_tests leaves each program's test names in <program>_TESTS.
get_cmake_property(orbweave_variables VARIABLES)
set(orbweave_threaded_lists "")
foreach(variable IN LISTS orbweave_variables)
  if(variable MATCHES "_threaded_tests_TESTS$")
    list(APPEND orbweave_threaded_lists ${variable})
  endif()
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
