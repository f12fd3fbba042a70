#!/bin/sh
# Prints the ISO week the report covers.
echo "周报范围：$(date +'%G 年第 %V 周')"
