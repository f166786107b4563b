// Compiled only to make the precompiled header that the modules share (CMakeLists.txt).
