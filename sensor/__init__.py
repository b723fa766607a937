"""Sensor support code. ``sensor.bleak_no_ack_patch`` makes bleak write chosen characteristics without response."""
