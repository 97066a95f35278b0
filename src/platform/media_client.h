#pragma once
// The media-service client: the catalog, jobs, receipts, the reconciling list and verified
// downloads. It holds no state and no lock of its own, so operations may run side by side; the
// agent server names the same operations as its media provider.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/endpoints.h"
#include "platform/media_catalog.h"
#include "platform/media_download.h"
#include "platform/media_jobs.h"
#include "platform/request.h"
#include "platform/session.h"
#include "platform/signin.h"
#include "platform/voice_enrollment.h"

namespace tarvinex::platform {

class Client;
// The address of a tier's endpoint under the media base: it must begin with "/v1/media/" and hold
// no "..", "//", "?", "#" or NUL (invalid "media_tier_endpoint_invalid").
base::Expected<std::string> EndpointURL(const Endpoints& endpoints, std::string_view endpoint);
// Refuses a missing media address (invalid "platform_endpoint_invalid") and a missing token
// source (invalid "platform_token_source_missing"); a null transport is NewTransport(), a null
// clock the system clock.
base::Expected<Client> NewClient(Endpoints endpoints, std::shared_ptr<const Transport> transport,
                                 std::shared_ptr<TokenSource> tokens, NowFunc now = nullptr);

class Client {
 public:
  base::Expected<Catalog> Capabilities(const base::Context& ctx) const;

  // Local checks first (nothing is sent when one fails), then POST with the business key as
  // Idempotency-Key.
  base::Expected<platform::Job> CreateJob(const base::Context& ctx, const CreateRequest& req) const;
  base::Expected<platform::Job> Job(const base::Context& ctx, std::string_view jobID) const;
  base::Expected<platform::Job> CancelJob(const base::Context& ctx, std::string_view jobID) const;
  // Sorted by id.
  base::Expected<std::vector<platform::Job>> Reconciling(const base::Context& ctx) const;
  // A 202 answer is a receipt that is not final yet.
  base::Expected<platform::Receipt> Receipt(const base::Context& ctx, std::string_view jobID) const;

  using StateFunc = std::function<void(const platform::Job&)>;
  // Polls at once and then every interval (<= 0: 3 s) until a terminal state or the time limit
  // (<= 0: 600 s). At the limit, or when ctx ends between polls, the error comes with the last
  // polled job; a failed poll gives its error and an empty job.
  struct Waited {
    platform::Job job;
    base::Status status;
  };
  Waited WaitForJob(const base::Context& ctx, std::string_view jobID, std::chrono::nanoseconds interval,
                    std::chrono::nanoseconds limit, const StateFunc& onState) const;

  base::Expected<ArtifactLink> Artifact(const base::Context& ctx, std::string_view jobID) const;
  // Downloads without the sign-in token into a private temporary file in `dir`, hashing while
  // writing, and renames it onto its name only when the stated digest and size match: a failure
  // or cancellation never touches an earlier file of that name. The stored file is 0600.
  base::Expected<DownloadedArtifact> DownloadArtifact(const base::Context& ctx, std::string_view jobID,
                                                      std::string_view dir) const;

  // Voice enrolment: local checks (nothing is sent when one fails), an upload slot, the bytes put
  // to the slot's storage address without the sign-in token, then the voice-clone job.
  base::Expected<VoiceSampleUploadResult> UploadVoiceSample(const base::Context& ctx,
                                                            const VoiceSampleUpload& upload) const;
  base::Expected<SampleUploadSlot> RequestSampleUpload(const base::Context& ctx, std::string_view purpose,
                                                       std::string_view mime, int64_t sizeBytes) const;
  base::Status PutSample(const base::Context& ctx, std::string_view mime, std::string_view sample,
                         const SampleUploadSlot& slot) const;

 private:
  friend base::Expected<Client> NewClient(Endpoints, std::shared_ptr<const Transport>, std::shared_ptr<TokenSource>,
                                          NowFunc);
  Client(Endpoints e, std::shared_ptr<const Transport> t, std::shared_ptr<TokenSource> s, NowFunc now)
      : endpoints_(std::move(e)), transport_(std::move(t)), tokens_(std::move(s)), now_(std::move(now)) {}

  base::Expected<std::string> bearer(const base::Context& ctx) const;
  base::Expected<std::string> get(const base::Context& ctx, std::initializer_list<std::string_view> segments) const;

  Endpoints endpoints_;
  std::shared_ptr<const Transport> transport_;
  std::shared_ptr<TokenSource> tokens_;
  NowFunc now_;
};

}  // namespace tarvinex::platform
