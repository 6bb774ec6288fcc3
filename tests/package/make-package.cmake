# Makes the Debian package afresh into OUT:  cmake -DSOURCE=tree -DOUT=dir -P make-package.cmake
# dpkg-buildpackage builds in a source tree and writes its results beside it, so the Debian
# package is built in a copy of the tree (without its builds) under OUT; the .deb is put in OUT.
file(REMOVE_RECURSE ${OUT})
set(tree ${OUT}/source/quillmoot)
file(MAKE_DIRECTORY ${tree})
execute_process(COMMAND tar -C ${SOURCE} --exclude=./build --exclude=./.git -cf - .
                COMMAND tar -C ${tree} -xf - COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND dpkg-buildpackage --build=binary --no-sign --jobs=auto
                WORKING_DIRECTORY ${tree} COMMAND_ERROR_IS_FATAL ANY)
file(GLOB made ${OUT}/source/quillmoot_*.deb) # not the package of debug symbols beside it
file(COPY ${made} DESTINATION ${OUT})
