# Run after JUCE's helper has written the LV2 bundle's description (cmake -DTTL=<dsp.ttl> -P this):
# JUCE always writes the maintainer's homepage and mailbox, as empty links when the plug-in has
# none, which LV2 validators and hosts read as broken links. They are left out instead.
file(READ "${TTL}" text)
string(REGEX REPLACE "\t\tfoaf:homepage <> ;\n" "" text "${text}")
string(REGEX REPLACE "\t\tfoaf:mbox <> ;\n" "" text "${text}")
file(WRITE "${TTL}" "${text}")
