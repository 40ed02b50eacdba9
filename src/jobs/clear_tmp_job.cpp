#include "src/jobs/clear_tmp_job.hpp"

#include <algorithm>
#include <cstdint>

#include "src/jobs/interrupted_writes.hpp"
#include "tools/logging/system_logger.hpp"
#include "tools/tracing/trace_context.hpp"

namespace file_storage::jobs {
namespace {

using repository::FileMetadata;

tools::logging::SystemLogger& Log() {
  return tools::logging::DefaultSystemLogger();
}

// The context of a pass started by the loop: it keeps the loop's trace so that the records of
// the pass carry it, but not its cancellation, so that stopping the service never leaves a
// pass half done.
tools::Context PassContext(const tools::Context& loop_ctx) {
  const tools::tracing::Span* span = tools::tracing::CurrentSpan(loop_ctx);
  if (span == nullptr) {
    return tools::Context::Background();
  }
  return tools::Context::Background().WithValue(tools::tracing::kSpanKey, *span);
}

}  // namespace

bool IsExpired(const FileMetadata& file, std::chrono::system_clock::time_point now) {
  using std::chrono::nanoseconds;
  const std::int64_t created_us = file.CreateDate.time_since_epoch().count();
  std::int64_t created_ns = 0;
  std::int64_t expires_ns = 0;
  // An end of life beyond the range of the clock is never reached; one before it is long past.
  if (__builtin_mul_overflow(created_us, std::int64_t{1000}, &created_ns) ||
      __builtin_add_overflow(created_ns, file.TimeToLiveNs, &expires_ns)) {
    return file.TimeToLiveNs < 0 || created_us < 0;
  }
  const std::int64_t now_ns =
      std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  return now_ns > expires_ns;
}

ClearTmpJob::ClearTmpJob(repository::MetadataRepo& metadata_repo,
                         usecases::UseCase& storage_use_cases, std::chrono::nanoseconds period,
                         const repository::FileRepo* marked_writes)
    : metadata_repo_(metadata_repo),
      storage_use_cases_(storage_use_cases),
      period_(std::max(period, std::chrono::nanoseconds(1))),
      marked_writes_(marked_writes) {}

tools::Status ClearTmpJob::DoOnce(const UserContext& ctx) const {
  return DoOnceAt(ctx, std::chrono::system_clock::now());
}

tools::Status ClearTmpJob::DoOnceAt(const UserContext& ctx,
                                    std::chrono::system_clock::time_point now) const {
  Log().InfofWithCtx(ctx, "background_tasks ClearTmpJob DoOnce started execution");
  // Instances sharing the database take turns: two passes at once would each release a claim
  // of the same expired object, where one pass must release one. A synchronisation under way
  // elsewhere counts too: it would record again an object this pass removes meanwhile.
  auto lock = metadata_repo_.LockMaintenance(ctx, false);
  if (!lock.ok()) {
    return tools::Wrap(lock.error(), "background_tasks ClearTmpJob DoOnce LockMaintenance failed");
  }
  if (*lock == nullptr) {
    Log().InfofWithCtx(ctx,
                       "background_tasks ClearTmpJob DoOnce skipped: another instance is running "
                       "the pass");
    return tools::Ok();
  }
  tools::Status pass =
      metadata_repo_.IterateTmpFilesForUpdate(ctx, [&](const FileMetadata& file) -> tools::Status {
        if (!IsExpired(file, now)) {
          return tools::Ok();
        }
        // Delete opens its own transaction; a counter above one is only lowered.
        if (tools::Status deleted = storage_use_cases_.Delete(ctx, file.RelativePath);
            !deleted.ok()) {
          return tools::Wrap(deleted.error(), "background_tasks ClearTmpJob DoOnce Delete failed");
        }
        Log().InfofWithCtx(ctx, "background_tasks ClearTmpJob DoOnce temporary file %s removed",
                           file.RelativePath);
        return tools::Ok();
      });
  if (!pass.ok()) {
    return tools::Wrap(pass.error(),
                       "background_tasks ClearTmpJob DoOnce IterateTmpFilesForUpdate failed");
  }
  if (marked_writes_ != nullptr) {
    if (tools::Status recovered = RecoverInterruptedWrites(ctx, *marked_writes_, metadata_repo_);
        !recovered.ok()) {
      Log().ErrorfWithCtx(ctx, "background_tasks ClearTmpJob DoOnce RecoverInterrupted failed: %v",
                          recovered.error());
    }
  }
  Log().InfofWithCtx(ctx, "background_tasks ClearTmpJob DoOnce successfully executed");
  return tools::Ok();
}

void ClearTmpJob::Start(const tools::Context& ctx) const {
  const auto period = std::chrono::duration_cast<tools::Clock::duration>(period_);
  auto next_tick = tools::Clock::now() + period;
  while (ctx.WaitUntil(next_tick)) {
    if (tools::Status pass = DoOnce(PassContext(ctx)); !pass.ok()) {
      Log().ErrorfWithCtx(ctx, "ClearTmpJob Start DoOnce failed: %s", pass.error().Text());
    }
    // Ticks keep their grid; ticks missed during a long pass collapse into one that is due now.
    next_tick += period;
    const auto now = tools::Clock::now();
    if (next_tick < now) {
      next_tick += (now - next_tick) / period * period;
    }
  }
  Log().InfofWithCtx(ctx, "ClearTmpJob stopped");
}

std::unique_ptr<ClearTmpJob> NewClearTmpJob(repository::MetadataRepo& metadata_repo,
                                            usecases::UseCase& storage_use_cases,
                                            std::chrono::nanoseconds period,
                                            const repository::FileRepo* marked_writes) {
  return std::make_unique<ClearTmpJob>(metadata_repo, storage_use_cases, period, marked_writes);
}

}  // namespace file_storage::jobs
