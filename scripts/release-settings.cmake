# The settings of a build that users run: the vendor's update endpoint and
# the release key. scripts/run.sh and scripts/make-release.sh configure their
# trees with it (cmake -C); every other build, the tests' included, has no
# endpoint and makes no update checks.
set(NALVO_UPDATE_ENDPOINT "https://updates.korvanti.com/nalvo/latest.json" CACHE STRING
  "The https URL of the release manifest that update checks fetch" FORCE)
set(NALVO_UPDATE_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODM2ODczNjlFNTA0MzE4QgpSV1NMTVFUbGFYTm9nd01CU1lFZVZkZXF6WTlJc1dNVzdOcVdsTEM2cTlaQ3lZS1hLeHVVRU9ncQo="
  CACHE STRING "The release public key: base64 of the two-line minisign public key file" FORCE)
set(NALVO_UPDATE_CA_FILE "" CACHE STRING
  "When set, the only certificates that update checks trust; empty: the system's" FORCE)
