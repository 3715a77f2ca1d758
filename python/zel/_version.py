# The package's version, CMake's project version: written by the build
# (cmake/versions.cmake), committed so that pip works from a clone.
VERSION = "2.7.0"
