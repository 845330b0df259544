// Helpers that mount real file systems do so in a mount namespace of their
// own, so that nothing they mount is seen outside or left behind:
//
//   KEZ_TEST_HELPER(on_ext4) {
//     std::string why;
//     if (!InPrivateMounts(args, &why)) return NoMount(why);
//     ... mount, record, check ...
//   }
//   ExpectHelperPasses("on_ext4", {root}, 240, "ext4 on a loop device");
//
// As root the namespace is a plain one; otherwise the user is mapped to root
// in a user namespace of its own.  Where unshare(1) works, it starts the
// helper in the namespace (which makes its mounts private); else the helper
// enters one itself before it starts a thread.
#ifndef TESTS_TESTSUPPORT_PRIVATE_MOUNTS_H_
#define TESTS_TESTSUPPORT_PRIVATE_MOUNTS_H_

#include <string>
#include <vector>

namespace kez::test {

// A helper's exit code when the machine allows no private mount; a helper
// that ran out of time returns -1 from RunInPrivateMounts.
constexpr int kNoMount = 77;

// Runs helper `name` with `args` in a mount namespace of its own and waits
// at most `seconds` for it (then kills it and returns -1); otherwise its
// exit code as RunHelper gives it.
int RunInPrivateMounts(const std::string& name,
                       const std::vector<std::string>& args, int seconds);

// In the helper: whether it runs in its own mount namespace (entering one
// where it was not started in one); `why` says why not.  The helper's own
// arguments are those given to RunInPrivateMounts (the marker it is given
// last is taken off).
bool InPrivateMounts(std::vector<std::string>* args, std::string* why);

// Prints `why` and returns kNoMount.
int NoMount(const std::string& why);

// In a test: RunInPrivateMounts, and the helper's end as the test's result
// (skipped, with `what` it could not mount, where the machine cannot).
void ExpectHelperPasses(const std::string& name,
                        const std::vector<std::string>& args, int seconds,
                        const std::string& what);

}  // namespace kez::test

#endif  // TESTS_TESTSUPPORT_PRIVATE_MOUNTS_H_
