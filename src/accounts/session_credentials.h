#pragma once

namespace orv {

// The in-memory login session of the user's account; its fields come with the accounts subsystem.
struct SessionCredentials {};

}  // namespace orv
