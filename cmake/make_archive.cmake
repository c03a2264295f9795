# cmake -DAR=... -DRANLIB=... -DSCRIPT=mri-file -DARCHIVE=out.a -P make_archive.cmake
# Runs the MRI script, which writes ARCHIVE.tmp, indexes it and moves it in
# place, so a failed run never leaves a partial archive behind.
file(REMOVE ${ARCHIVE}.tmp)
execute_process(COMMAND ${AR} -M INPUT_FILE ${SCRIPT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    file(REMOVE ${ARCHIVE}.tmp)
    message(FATAL_ERROR "${AR} -M ${SCRIPT} failed: ${rc}")
endif()
execute_process(COMMAND ${RANLIB} ${ARCHIVE}.tmp RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    file(REMOVE ${ARCHIVE}.tmp)
    message(FATAL_ERROR "${RANLIB} ${ARCHIVE}.tmp failed: ${rc}")
endif()
file(RENAME ${ARCHIVE}.tmp ${ARCHIVE})
