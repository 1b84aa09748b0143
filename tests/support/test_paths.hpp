#pragma once

// Where the checkout and the build's programs lie. The values come from one source that the build
// generates (quorvel_test_paths.cpp), so that no test unit is compiled with a folder in its command
// line: two build folders of one checkout then share every compiled test unit through ccache.
namespace quorvel::testing::paths {
extern const char* const source_root;
extern const char* const server_binary;
extern const char* const desktop_binary;
extern const char* const fake_openai_binary;
extern const char* const console_test_device;
extern const char* const test_artefacts;
}  // namespace quorvel::testing::paths

#define QUORVEL_SOURCE_ROOT (::quorvel::testing::paths::source_root)
#define QUORVEL_SERVER_BINARY (::quorvel::testing::paths::server_binary)
#define QUORVEL_DESKTOP_BINARY (::quorvel::testing::paths::desktop_binary)
#define QUORVEL_FAKE_OPENAI_BINARY (::quorvel::testing::paths::fake_openai_binary)
#define QUORVEL_CONSOLE_TEST_DEVICE (::quorvel::testing::paths::console_test_device)
#define QUORVEL_TEST_ARTEFACTS (::quorvel::testing::paths::test_artefacts)
