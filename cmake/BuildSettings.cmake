# Settings of the build: service addresses and keys compiled into the program. The `dev` preset points the
# services at the local dev services on loopback. Secrets are never committed: their default is empty.
set(ORV_DEV_SERVICES OFF CACHE BOOL "Point every remote service at the local dev services on loopback")
set(ORV_DEV_SERVICES_PORT 17860 CACHE STRING "First loopback port of the local dev services")
