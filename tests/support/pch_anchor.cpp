// Owner of the test objects' precompiled header: the heavy third-party headers every test includes.
