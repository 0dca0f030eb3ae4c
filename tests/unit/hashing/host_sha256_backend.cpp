// The host's SHA-256 channel, built into this test program as well, so that the library's SHA-256 service is
// tested against the very backend the host serves (the host's own library is not linked here).
#include "host/native_sha256_channel.cpp"
