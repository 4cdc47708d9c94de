# A short run of the queue soak program (posting processes killed and
# restarted at random); longer runs are made by hand.
# Left out of the thread sanitizer build: its posting processes are killed
# while they hold the region lock, and a lock taken over from a dead holder
# by a timed wait is unknown to the sanitizer, which then reports every
# release of it.
if(TARGET QueueSoak AND NOT ZULTA_TSAN)
  add_test(NAME queue_soak COMMAND QueueSoak --seconds 8 --procs 4)
  set_tests_properties(queue_soak PROPERTIES TIMEOUT 60 LABELS soak)
endif()
