/*
 * A helper client and a fake server meet on one temporary socket, and answer() turns the main run
 * loop while the client awaits.
 */
#include "tests/windows/support/StandInHelper.h"

#include "platform/RunLoop.h"

#include <chrono>
#include <thread>

namespace wintest {

StandInHelper::StandInHelper(std::vector<helpertest::Answer> script)
    : socket_(dir_.file("helper.sock")),
      client_(TovrelHelper::makeForTesting(socket_, [](double seconds) {
          std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      })),
      scope_(*client_),
      daemon_(std::make_unique<helpertest::FakeServer>(socket_, std::move(script))) {}

TovrelHelper::Answering StandInHelper::answer(const std::string& command) {
    if (command == "enable") {
        client_->enable();
    } else {
        // Any string but "enable" lands here.
        client_->disable();
    }
    (void)platform::RunLoop::main().runUntil([&] { return !client_->awaitingAnswer(); }, 10);
    // The wait's own result is dropped, so this is whatever state the client holds by then.
    return client_->answering();
}

void StandInHelper::absent() { daemon_.reset(); }

}  // namespace wintest
