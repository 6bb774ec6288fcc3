# Makes one package afresh into OUT: cmake -DCPACK=cpack -DGENERATOR=DEB -DCONFIG=CPackConfig.cmake -DOUT=dir -P
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CPACK} --config ${CONFIG} -G ${GENERATOR} -B ${OUT} COMMAND_ERROR_IS_FATAL ANY)
