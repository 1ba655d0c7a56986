"""Reads lagscout's hang reports: symbolized stacks, hang groups, verdicts."""
