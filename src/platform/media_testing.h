#pragma once
// For tests of the media client and the media commands: a catalog in the service's own varied
// spelling, and a token source that hands out one fixed token without any account traffic.

#include <atomic>
#include <string>

#include "platform/session.h"

namespace tarvinex::platform::testing {

inline constexpr const char* kMediaToken = "media-access-Q7w8E9";

// Tiers in several of the member spellings the service uses: an "items"-style name, an option
// object keyed by name, common options, a disabled tier, nested options and an enrolment block.
inline const std::string kFixtureCatalog = R"({
  "catalogVersion": "2026-03",
  "common": {"options": [{"name": "format", "type": "str", "enum": ["mp3", "wav"], "default": "mp3"},
                         {"name": "seed", "type": "int"}]},
  "tiers": [
    {"id": "speech.hd", "product": "speech", "feature": "tts", "title": "高清语音", "description": "朗读一段文字",
     "endpoint": "/v1/media/speech/jobs", "fundingModes": ["platform_points"],
     "options": [{"name": "prompt", "type": "text", "required": true, "minLength": 1, "maxLength": 4},
                 {"name": "speed", "type": "float", "min": 0.5, "max": 2, "default": 1.0},
                 {"name": "voice.id", "type": "string", "pattern": "^[a-z]+$"},
                 {"name": "voice.speed", "type": "number", "required": true},
                 {"name": "seed", "type": "integer", "minimum": 1, "maximum": 1000000},
                 {"name": "flag", "type": "bool"},
                 {"name": "list", "type": "array", "itemType": "int"},
                 {"name": "meta", "type": "object"},
                 {"name": "n", "type": "integer"},
                 {"name": "product", "type": "string"}]},
    {"tier": "image.basic", "kind": "image", "displayName": "基础图像", "route": "/v1/media/image/jobs",
     "supportedFundingModes": ["platform_points", " user_connection "],
     "parameters": {"size": {"valueType": "string", "values": ["512", "1024"], "mandatory": true},
                    "steps": {"type": "double", "values": [1.50, 2]}}},
    {"alias": "music.off", "enabled": false, "disabledCode": "maintenance", "endpoint": "/v1/media/music/jobs",
     "enrollment": {"minSeconds": 10}}
  ]
})";

class FixedTokenSource : public TokenSource {
 public:
  base::Expected<platform::Token> Token(const base::Context&) override {
    ++calls;
    platform::Token t;
    t.origin = "http://127.0.0.1";
    t.accessToken = kMediaToken;
    t.scopes = {"media.generate"};
    return t;
  }
  std::atomic<int> calls{0};
};

}  // namespace tarvinex::platform::testing
