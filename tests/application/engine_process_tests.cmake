# Read by CTest after the application tests are listed (TEST_INCLUDE_FILES of this folder).
# The LAN and online-services sample tests run two or three engine processes that play
# against each other in real time: each waits on the other's messages, and the sample's
# rules count a player silent for a few seconds as gone. They run with nothing else beside
# them (RUN_SERIAL), so that neither starves the other and no other test starves them;
# together they take well under a minute of the suite's time.
foreach(test IN LISTS application_tests_TESTS)
    if(test MATCHES "^Sample(Lan|Steam)\\.")
        set_tests_properties("${test}" PROPERTIES RUN_SERIAL TRUE)
    endif()
endforeach()
