# A short run of the queue soak program (posting processes killed and
# restarted at random); longer runs are made by hand.
if(TARGET QueueSoak)
  add_test(NAME queue_soak COMMAND QueueSoak --seconds 8 --procs 4)
  set_tests_properties(queue_soak PROPERTIES TIMEOUT 60 LABELS soak)
endif()
