/* The shared library is the core library; see CMakeLists.txt. */
