/*
 * Moves the stored buckets between the storage root and an S3 store, with the database's service
 * flag telling where the data lives now. DoOnce takes the maintenance lock, compares that flag
 * with the setting and picks MigrateUp, MigrateDown or nothing. Both directions open an
 * McliSession, register the store's alias in it and then walk the bucket records. The S3 client
 * only answers questions about buckets and keys, while the data itself is copied by mcli child
 * processes. The flag is changed as the last step, after the whole walk has succeeded, so a pass
 * that fails earlier is chosen again next time.
 */
#include "src/jobs/migrate_to_s3_job.hpp"

#include <dirent.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "src/repository/metadata.hpp"
#include "src/s3/new_client.hpp"
#include "tools/core/child_process.hpp"
#include "tools/core/path.hpp"
#include "tools/logging/system_logger.hpp"

namespace file_storage::jobs {
namespace {

using repository::BucketMetadata;

// mcli keeps its aliases (and with them the store's secret key) in the directory this variable
// names.
constexpr const char* kMcliConfigDirVariable = "MCLI_CONFIG_DIR";

tools::logging::SystemLogger& Log() {
  return tools::logging::DefaultSystemLogger();
}

// "<nil>" when the check found no error.
std::string ErrorText(const std::optional<tools::Error>& err) {
  return err ? err->Text() : "<nil>";
}

// Answer of the two emptiness checks below. When err is set the check itself failed, and empty
// then holds the fallback of that check: true for a folder, false for a bucket in the store.
struct Emptiness {
  bool empty = true;
  std::optional<tools::Error> err;
};

// Whether the bucket folder has entries; a folder that cannot be opened or read counts as
// empty, with the reason.
Emptiness IsFileBucketEmpty(const std::string& folder) {
  // The pointer closes the directory on every return below; it does not call closedir when opendir
  // gave null.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir)
    return {true, tools::Wrap(tools::Error::FromErrno(errno, "open", folder),
                              "background_tasks MigrateToS3Job MigrateUp isFileBucketEmpty Open "
                              "failed")};
  for (;;) {
    // readdir returns null both at the end of the directory and on failure, and only errno tells
    // them apart. It is cleared before each call so that a value left by earlier code is not read
    // as a failure.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0)
        return {true, tools::Wrap(tools::Error::FromErrno(errno, "readdirent", folder),
                                  "background_tasks MigrateToS3Job MigrateUp isFileBucketEmpty "
                                  "Readdir failed")};
      return {true, std::nullopt};
    }
    const std::string_view name = entry->d_name;
    // Even an empty directory lists these two names. The first other name settles the answer, so a
    // large folder is not read to its end.
    if (name != "." && name != "..")
      return {false, std::nullopt};
  }
}

// Whether the store's bucket holds no object; a bucket that does not exist counts as not empty,
// so that copying it fails loudly.
Emptiness IsS3BucketEmpty(const tools::Context& ctx, const s3::Client& client,
                          const std::string& bucket) {
  auto exists = client.BucketExists(ctx, bucket);
  if (!exists.ok())
    return {false, tools::Wrap(exists.error(),
                               "background_tasks MigrateToS3Job MigrateUp "
                               "isS3BucketEmpty BucketExists failed")};
  if (!*exists)
    return {false, std::nullopt};
  // The callback only notes that it was called. One key is enough to answer the question, so the
  // listing is limited rather than walking the whole bucket.
  bool found = false;
  s3::ListOptions options;
  options.max_one_key = true;
  tools::Status listed = client.ListObjects(ctx, bucket, options, [&](const s3::ObjectInfo&) {
    found = true;
    return tools::Ok();
  });
  if (!listed)
    return {false, tools::Wrap(listed.error(),
                               "background_tasks MigrateToS3Job MigrateUp "
                               "isS3BucketEmpty ListObjects failed")};
  return {!found, std::nullopt};
}

}  // namespace

// The mcli runs of one migration. They share a configuration directory of their own, readable by
// the service's user only and removed with the session: the store's secret key is not left
// behind, and services on one machine never redefine each other's alias.
class MigrateToS3::McliSession {
 public:
  // mkdtemp replaces the six X characters in place, which is why it gets the string's own buffer;
  // afterwards dir holds the name of the directory really created, open to its owner alone.
  static tools::Result<McliSession> Open() {
    std::string dir = (std::filesystem::temp_directory_path() / "file-storage-mcli-XXXXXX");
    if (::mkdtemp(dir.data()) == nullptr)
      return tools::Error::FromErrno(errno, "mkdtemp", dir);
    return McliSession(std::move(dir));
  }
  // Empties the source's path explicitly, since a plainly moved string has no guaranteed content.
  // If the source kept the path, its destructor would delete the directory that the new session
  // still uses.
  McliSession(McliSession&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  McliSession& operator=(McliSession&&) = delete;
  ~McliSession() {
    if (!dir_.empty()) {
      // With an error code, a removal that fails does not throw a filesystem error out of the
      // destructor; the failure is not reported.
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  // Runs mcli with these arguments and waits for it; its failure reads "<how it ended>: <the
  // end of its standard error>". The arguments are never shown: one of them is the secret key.
  tools::Status Run(const tools::Context& ctx, std::vector<std::string> args) const {
    // The program name has to come first in the argument list: {"mb", remote} is run as {"mcli",
    // "mb", remote}. The list was taken by value, so the caller's own is untouched.
    args.insert(args.begin(), std::string(kMcliProgram));
    tools::ChildOptions options;
    // Each run is a separate process, so the alias set by one run reaches the next only through
    // the files in this shared directory.
    options.env[kMcliConfigDirVariable] = dir_;
    const tools::ChildOutcome outcome = tools::RunChild(ctx, args, options);
    if (!outcome.ok())
      return tools::ChildError(outcome);
    return tools::Ok();
  }

 private:
  // Private, so that a session can only start from a directory Open has just created.
  explicit McliSession(std::string dir) : dir_(std::move(dir)) {}
  // Empty only after a move, which marks that another session now owns the directory.
  std::string dir_;
};

MigrateToS3::MigrateToS3(const repository::FileRepo& file_repo,
                         repository::MetadataRepo& metadata_repo, s3::Client s3,
                         const config::S3Settings& s3_settings, std::string root_path)
    : file_repo_(file_repo),
      metadata_repo_(metadata_repo),
      s3_(std::move(s3)),
      settings_(s3_settings),
      root_path_(std::move(root_path)) {}

// Gives the bucket's directory under the storage root. Callers that pass it to mcli add the
// closing slash themselves.
std::string MigrateToS3::BucketFolder(std::string_view bucket) const {
  return tools::JoinPath({root_path_, bucket});
}

tools::Status MigrateToS3::DoOnce(const UserContext& ctx) const {
  // Instances that start together on one database migrate once: the others wait here, then find
  // the flag set by the first.
  auto lock = metadata_repo_.LockMaintenance(ctx, true);
  if (!lock.ok())
    return tools::Wrap(lock.error(),
                       "background_tasks MigrateToS3Job DoOnce LockMaintenance failed");
  // Read only once the lock is held. A value read before waiting could be out of date by the time
  // another instance finishes its migration, and the copy would then be done twice.
  auto in_s3 = metadata_repo_.ExistsServiceMetadata(ctx, kS3ServiceFlag);
  if (!in_s3.ok())
    return tools::Wrap(in_s3.error(),
                       "background_tasks MigrateToS3Job DoOnce IsServiceMetadataIsDone failed");
  // Flag set and setting off means the data is in the store but is wanted on disk, so it comes
  // down; flag missing and setting on is the reverse. When the two agree, control falls through
  // and nothing is copied.
  if (*in_s3 && !settings_.enabled)
    return MigrateDown(ctx);
  if (!*in_s3 && settings_.enabled)
    return MigrateUp(ctx);
  return tools::Ok();
}

namespace {

// The scheme is put in front here, so the endpoint setting has to be given without one.
std::string EndpointAddress(const config::S3Settings& settings) {
  return (settings.use_ssl ? "https://" : "http://") + settings.endpoint + "/";
}

}  // namespace

// Copies every recorded bucket from disk to the store. Buckets are taken from the metadata
// records, not from a directory listing, so a folder without a record is not copied.
tools::Status MigrateToS3::MigrateUp(const UserContext& ctx) const {
  Log().InfofWithCtx(ctx, "background_tasks MigrateToS3Job MigrateUp started execution");

  // A client is built and made to list the buckets before anything else, so that an unreachable
  // store or refused credentials end the migration before a bucket is created or copied.
  auto checked = s3::Client::New(s3::OptionsFromSettings(settings_));
  if (checked.ok()) {
    // The listing's error replaces the client in the result, so both kinds of failure leave
    // through the one return below.
    if (auto buckets = checked->ListBuckets(ctx); !buckets.ok())
      checked = buckets.error();
  }
  if (!checked.ok())
    return tools::Wrap(checked.error(),
                       "background_tasks MigrateToS3Job MigrateUp CheckMinioConnection failed");

  // The session lives until this method returns, so its directory is cleaned up on the error paths
  // too.
  auto mcli = McliSession::Open();
  if (!mcli.ok())
    return tools::Wrap(mcli.error(),
                       "background_tasks MigrateToS3Job MigrateUp createAlias failed");
  // Has to run before the other commands, because they name the store only through this alias.
  if (tools::Status alias =
          mcli->Run(ctx, {"alias", "set", std::string(kMcliAlias), EndpointAddress(settings_),
                          settings_.user, settings_.password});
      !alias)
    return tools::Wrap(alias.error(),
                       "background_tasks MigrateToS3Job MigrateUp createAlias failed");

  tools::Status copied =
      metadata_repo_.IterateBuckets(ctx, [&](const BucketMetadata& bucket) -> tools::Status {
        // For a bucket named photos this is "myminio/photos", the form in which mcli addresses it.
        const std::string remote = tools::JoinPath({kMcliAlias, bucket.Name});
        auto exists = s3_.BucketExists(ctx, bucket.Name);
        if (!exists.ok())
          return tools::Wrap(exists.error(),
                             "background_tasks MigrateToS3Job MigrateUp BucketExists failed");
        // A bucket left by an earlier attempt is reused, so a repeated migration does not fail on
        // creating it again. This comes before the emptiness check, so a bucket without files
        // exists in the store as well.
        if (!*exists) {
          if (tools::Status made = mcli->Run(ctx, {"mb", remote}); !made)
            return tools::Wrap(made.error(),
                               "background_tasks MigrateToS3Job MigrateUp createBucket failed");
        }
        const std::string folder = BucketFolder(bucket.Name);
        const Emptiness folder_state = IsFileBucketEmpty(folder);
        if (folder_state.empty) {
          Log().InfofWithCtx(ctx,
                             "background_tasks MigrateToS3Job MigrateUp bucket is empty, bucket "
                             "name: %s, error: %v",
                             bucket.Name, ErrorText(folder_state.err));
          return tools::Ok();
        }
        // The slash after the folder asks for its contents rather than the folder itself:
        // photos/a.txt becomes the key a.txt in the bucket photos, not photos/a.txt.
        if (tools::Status up = mcli->Run(ctx, {"cp", "--recursive", folder + "/", remote}); !up)
          return tools::Wrap(up.error(),
                             "background_tasks MigrateToS3Job MigrateUp copyFolderToBucket failed");
        return tools::Ok();
      });
  if (!copied)
    return tools::Wrap(copied.error(),
                       "background_tasks MigrateToS3Job MigrateUp IterateBuckets failed");

  // Written only after the walk has succeeded. Setting it earlier would make the next start take a
  // partly copied store for complete and skip the rest.
  if (tools::Status flagged = metadata_repo_.AddServiceMetadata(ctx, kS3ServiceFlag); !flagged)
    return tools::Wrap(flagged.error(),
                       "background_tasks MigrateToS3Job MigrateUp AddServiceMetadata failed");
  Log().InfofWithCtx(ctx, "background_tasks MigrateToS3Job MigrateUp successfully executed");
  return tools::Ok();
}

// Copies every recorded bucket from the store back to disk. It runs while S3 is switched off in
// the settings, yet it still needs the endpoint, user and password there, so they must stay
// configured until this has succeeded.
tools::Status MigrateToS3::MigrateDown(const UserContext& ctx) const {
  Log().InfofWithCtx(ctx, "background_tasks MigrateToS3Job MigrateDown started execution");

  auto mcli = McliSession::Open();
  if (!mcli.ok())
    return tools::Wrap(mcli.error(),
                       "background_tasks MigrateToS3Job MigrateDown createAlias failed");
  // The alias is registered again because every session starts with an empty configuration
  // directory of its own.
  if (tools::Status alias =
          mcli->Run(ctx, {"alias", "set", std::string(kMcliAlias), EndpointAddress(settings_),
                          settings_.user, settings_.password});
      !alias)
    return tools::Wrap(alias.error(),
                       "background_tasks MigrateToS3Job MigrateDown createAlias failed");

  // Builds a separate client from the settings for the emptiness checks instead of using s3_.
  auto store = s3::Client::New(s3::OptionsFromSettings(settings_));
  if (!store.ok())
    return tools::Wrap(store.error(),
                       "background_tasks MigrateToS3Job MigrateDown minio New failed");

  tools::Status copied =
      metadata_repo_.IterateBuckets(ctx, [&](const BucketMetadata& bucket) -> tools::Status {
        // The folder is made before the store's bucket is examined, so a bucket without objects
        // still gets its folder and mcli has a destination to copy into.
        if (tools::Status made = file_repo_.CreateBucket(ctx, bucket.Name); !made)
          return tools::Wrap(made.error(),
                             "background_tasks MigrateToS3Job MigrateDown createBucket failed");
        const Emptiness bucket_state = IsS3BucketEmpty(ctx, *store, bucket.Name);
        if (bucket_state.empty || bucket_state.err) {
          Log().InfofWithCtx(ctx,
                             "background_tasks MigrateToS3Job MigrateDown bucket is empty, bucket "
                             "name: %s, error: %v",
                             bucket.Name, ErrorText(bucket_state.err));
          return tools::Ok();
        }
        // Slashes on both sides copy the bucket's contents straight into its folder, without
        // another level named after the bucket.
        const std::string remote = tools::JoinPath({kMcliAlias, bucket.Name}) + "/";
        if (tools::Status down =
                mcli->Run(ctx, {"cp", "--recursive", remote, BucketFolder(bucket.Name) + "/"});
            !down)
          return tools::Wrap(
              down.error(),
              "background_tasks MigrateToS3Job MigrateDown copyBucketToFolder failed");
        return tools::Ok();
      });
  if (!copied)
    return tools::Wrap(copied.error(),
                       "background_tasks MigrateToS3Job MigrateDown IterateBuckets failed");

  // Cleared last, for the same reason that MigrateUp sets it last: while the flag stands, the next
  // start with S3 off copies again.
  if (tools::Status cleared = metadata_repo_.DeleteServiceMetadata(ctx, kS3ServiceFlag); !cleared)
    return tools::Wrap(cleared.error(),
                       "background_tasks MigrateToS3Job MigrateDown DeleteServiceMetadata failed");
  Log().InfofWithCtx(ctx, "background_tasks MigrateToS3Job MigrateDown successfully executed");
  return tools::Ok();
}

// The job keeps a reference to settings.s3 but its own copy of the root path, so the settings
// object passed here must outlive the job.
std::unique_ptr<MigrateToS3> NewMigrateToS3(const repository::FileRepo& file_repo,
                                            repository::MetadataRepo& metadata_repo, s3::Client s3,
                                            const config::Settings& settings) {
  return std::make_unique<MigrateToS3>(file_repo, metadata_repo, std::move(s3), settings.s3,
                                       settings.storage.root_path);
}

}  // namespace file_storage::jobs
