# thread_pool_bench: tiny jobs and a parallel loop against oneTBB (Debian libtbb-dev,
# installed by bench.sh) and a plain mutex-and-condition-variable pool.
# locked_ring_buffer_bench: ring push/pop against a mutex-guarded std::deque.
# core_handoff_bench: what handing one cache line between two processors costs, every pair,
# against the same writes on one thread.
find_package(TBB REQUIRED)
add_executable(thread_pool_bench ${CMAKE_CURRENT_LIST_DIR}/thread_pool_bench.cpp)
target_link_libraries(thread_pool_bench PRIVATE tallow_foundation tallow_bench_support TBB::tbb)
add_executable(locked_ring_buffer_bench ${CMAKE_CURRENT_LIST_DIR}/locked_ring_buffer_bench.cpp)
target_link_libraries(locked_ring_buffer_bench PRIVATE tallow_foundation tallow_bench_support)
add_executable(core_handoff_bench ${CMAKE_CURRENT_LIST_DIR}/core_handoff_bench.cpp)
target_link_libraries(core_handoff_bench PRIVATE tallow_foundation tallow_bench_support)
