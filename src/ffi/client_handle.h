#pragma once
// What a client handle points to: the platform client and the managed key
// providers the options described. Built once, then only read.

#include "local/keys/provider_registry.h"
#include "platform/client/sdk_client.h"

struct mervok_sdk_client {
  mervok::platform::SdkClient platform;
  mervok::local::ManagedSymmetricKeyProviderRegistry providers;
};
