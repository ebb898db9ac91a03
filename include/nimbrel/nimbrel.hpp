#pragma once

// The one header an application includes.
#include "nimbrel/DeepLinkData.hpp"
#include "nimbrel/Desktop.hpp"
#include "nimbrel/Errors.hpp"
#include "nimbrel/Host.hpp"
#include "nimbrel/NimbrelSDK.hpp"
#include "nimbrel/RunLoop.hpp"
#include "nimbrel/UserActivity.hpp"
