// Owner of the core library's precompiled header: the standard, fmt and nlohmann/json headers it includes.
