#pragma once
// A diagnosis whose task goes to the test instead of the pool, over the real environment with
// the test's changes.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "features/network_diagnostics.h"

namespace qiv {

class FakeDiagnosis final : public DiagnosisSystem {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  using Adjust = std::function<void(DiagnosisEnvironment&)>;

  // Installs the fake in the application before the diagnosis is first used.
  static void install(shell::Application& app, Spawn spawn, Adjust adjust = nullptr) {
    install_network_diagnostics(app, std::make_shared<FakeDiagnosis>(std::move(spawn), std::move(adjust)));
  }

  FakeDiagnosis(Spawn spawn, Adjust adjust) : spawn_(std::move(spawn)), adjust_(std::move(adjust)) {}

  void spawn(shell::Application&, std::function<void()> task) override { spawn_(std::move(task)); }
  DiagnosisEnvironment environment(shell::Application& app, std::string user_agent) override {
    DiagnosisEnvironment env = system_diagnosis_environment(app, std::move(user_agent));
    if (adjust_) adjust_(env);
    return env;
  }

 private:
  Spawn spawn_;
  Adjust adjust_;
};

}  // namespace qiv
