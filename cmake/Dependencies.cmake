# Libraries from Debian's packages (installed by scripts/setup.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system)
find_package(tl-expected REQUIRED)
if(HOLVANE_TESTS)
  find_package(GTest REQUIRED)
endif()

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# The credential vault on Linux: the Secret Service (pulls in GLib and GIO).
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

find_program(PROTOC_PROGRAM protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# Voice audio: PortAudio devices and the Opus codec. Without either (or
# with HOLVANE_AUDIO=OFF) the voice engine builds with the PCM codec and
# the silent null device.
option(HOLVANE_AUDIO "Build the voice engine with PortAudio and libopus when present" ON)
if(HOLVANE_AUDIO)
  pkg_check_modules(PORTAUDIO IMPORTED_TARGET portaudio-2.0)
  pkg_check_modules(OPUS IMPORTED_TARGET opus)
endif()

# ICE: libnice on GLib.
pkg_check_modules(NICE REQUIRED IMPORTED_TARGET nice)
