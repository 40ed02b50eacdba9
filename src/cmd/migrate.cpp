/*
 * Runs schema migrations and checks the schema against the program version. Both paths get a
 * manager by calling the constructor that BuildMigrations returns with a version, then ask it to
 * migrate, downgrade or check. Failures travel back as errors wrapped with the step and then the
 * outer call; only Migrate turns one into a fatal record.
 */
#include "src/cmd/migrate.hpp"

#include "tools/core/version.hpp"
#include "tools/logging/system_logger.hpp"

namespace file_storage::cmd {

int Migrate(di::Components& components, const MigrateArgs& args) {
  // Fatalf ends the process, so the return below is reached only on success.
  if (tools::Status st = ExecuteMigrations(components, args.down, args.version); !st) {
    tools::logging::DefaultSystemLogger().Fatalf("cmd - Migrate executeMigrations failed: %v",
                                                 st.error());
  }
  return 0;
}

tools::Status ExecuteMigrations(di::Components& components, bool down, std::string_view version) {
  constexpr const char* kInvokeFailed = "cmd - executeMigrations Invoke failed";
  // `run --migrate` passes an empty version too, so it targets the program version.
  const std::string target = version.empty() ? tools::GetVersion() : std::string(version);
  auto manager = components.BuildMigrations()(target);
  if (!manager) {
    return tools::Wrap(
        tools::Wrap(manager.error(), "cmd - executeMigrations migratorConstructor failed"),
        kInvokeFailed);
  }
  const tools::Context ctx = tools::Context::Background();
  // `down` alone picks the direction; the target version is not compared with the schema here.
  if (down) {
    if (tools::Status st = (*manager)->Downgrade(ctx); !st) {
      return tools::Wrap(tools::Wrap(st.error(), "cmd - executeMigrations Downgrade failed"),
                         kInvokeFailed);
    }
    return tools::Ok();
  }
  if (tools::Status st = (*manager)->Migrate(ctx); !st) {
    return tools::Wrap(tools::Wrap(st.error(), "cmd - executeMigrations Migrate failed"),
                       kInvokeFailed);
  }
  return tools::Ok();
}

tools::Status CheckDB(const tools::Context& ctx, di::Components& components, bool force) {
  constexpr const char* kInvokeFailed = "cmd - checkDB Invoke failed";
  // The check is made for the program version, whatever version an earlier migrate command was
  // given.
  auto manager = components.BuildMigrations()(tools::GetVersion());
  if (!manager) {
    return tools::Wrap(tools::Wrap(manager.error(), "cmd - checkDB migratorConstructor failed"),
                       kInvokeFailed);
  }
  auto fulfillment = (*manager)->CheckFulfillment(ctx);
  if (!fulfillment) {
    return tools::Wrap(tools::Wrap(fulfillment.error(), "cmd - checkDB CheckFulfillment failed"),
                       kInvokeFailed);
  }
  if (fulfillment->fulfilled) {
    return tools::Ok();
  }
  // The reason must be set whenever `fulfilled` is false: it is dereferenced without a test.
  const tools::Error& reason = *fulfillment->reason;
  const tools::logging::SystemLogger& log = tools::logging::DefaultSystemLogger();
  // `force` excuses only an unfulfilled schema; a manager that cannot be built or a check that
  // itself fails has already returned its error above.
  if (force) {
    log.LogWithCtx(tools::logging::Level::kWarning, ctx, reason.Text());
    log.LogWithCtx(tools::logging::Level::kWarning, ctx,
                   "Force start, you must repair database and restart app in standard mode");
    return tools::Ok();
  }
  log.LogWithCtx(tools::logging::Level::kWarning, ctx,
                 "Migrations not fulfilled, use flag --force to start anyway");
  return tools::Wrap(tools::Wrap(reason, "checkDB failed"), kInvokeFailed);
}

}  // namespace file_storage::cmd
