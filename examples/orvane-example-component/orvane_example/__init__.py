"""An example package of orvane components: ``orvane_example.clamp``."""
